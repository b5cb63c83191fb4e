#pragma once

// The queue of feedback reports written while nobody is signed in (pending_feedback.json beside
// the log folder), and the support log bundle attached to a report.

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "velka/common/json.hpp"

namespace velka::core {

namespace json = common::json;

// One queued report (snake_case keys).
struct PendingFeedback {
    std::string message;
    std::optional<std::string> recent_logs;
    std::string created_at;  // local time, "%Y-%m-%d %H:%M"

    bool operator==(const PendingFeedback&) const = default;
    static constexpr std::string_view json_name = "PendingFeedback";
    static constexpr auto json_fields =
        std::make_tuple(json::field("message", &PendingFeedback::message),
                        json::field("recent_logs", &PendingFeedback::recent_logs),
                        json::field("created_at", &PendingFeedback::created_at));
};

// pending_feedback.json in the parent of the log folder (the log folder itself when it has none).
std::filesystem::path pending_feedback_path();

// The queued reports, oldest first; empty when the file is missing or does not decode.
std::vector<PendingFeedback> read_pending_feedback();

// Makes the file hold exactly `queue`; an empty queue removes it. A file that does not decode is
// moved aside to "pending_feedback.json.bad-<unix ms>", never overwritten. The error (a full disk,
// say) is the system's text: the file then holds what it held before.
std::expected<void, std::string> write_pending_feedback(const std::vector<PendingFeedback>& queue);

// Reads, changes and writes the queue under one lock, so that two commands working on it at once
// never drop each other's reports. Fails as write_pending_feedback does: a report that could not
// be queued is not lost silently.
std::expected<void, std::string> update_pending_feedback(
    const std::function<void(std::vector<PendingFeedback>&)>& change);

// The ends of the "app", "service" and "singbox" logs (8000, 8000 and 36000 bytes), each under a
// "===== name.log =====" header.
std::string support_log_bundle();

}  // namespace velka::core
