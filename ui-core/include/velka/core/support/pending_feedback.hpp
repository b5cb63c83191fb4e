#pragma once

// The queue of feedback reports written while nobody is signed in (pending_feedback.json beside
// the log folder), and the support log bundle attached to a report.

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "velka/api/records/local.hpp"

namespace velka::core {

using api::PendingFeedback;

// pending_feedback.json in the parent of the log folder (the log folder itself when it has none).
std::filesystem::path pending_feedback_path();

// The queued reports, oldest first; empty when the file is missing or does not decode.
std::vector<PendingFeedback> read_pending_feedback();

// Makes the file hold exactly `queue`; an empty queue removes it. Failures are ignored. A file
// that does not decode is moved aside to "pending_feedback.json.bad-<unix ms>", never overwritten.
void write_pending_feedback(const std::vector<PendingFeedback>& queue);

// Reads, changes and writes the queue under one lock, so that two commands working on it at once
// never drop each other's reports.
void update_pending_feedback(const std::function<void(std::vector<PendingFeedback>&)>& change);

// The ends of the "app", "service" and "singbox" logs (8000, 8000 and 36000 bytes), each under a
// "===== name.log =====" header.
std::string support_log_bundle();

}  // namespace velka::core
