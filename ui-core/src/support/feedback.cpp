/*
 * Sends a problem report at once when a login is available, and otherwise puts it in a queue on
 * disk. A later flush sends the queued reports one by one and then takes out only those that went
 * through, so a failed one waits for the next flush. Both paths share send_report, which attaches
 * the device model and the optional logs. Flushes run one at a time under their own mutex, while
 * the queue file is guarded separately by the functions that read and change it.
 */
#include "velka/core/support/feedback.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <algorithm>
#include <ctime>
#include <mutex>
#include <optional>
#include <vector>

#include "velka/api/session.hpp"
#include "velka/common/log_store.hpp"
#include "velka/core/app_state.hpp"
#include "velka/core/session_command.hpp"
#include "velka/core/shell/machine_description.hpp"
#include "velka/core/support/pending_feedback.hpp"
#include "velka/core/support/request_attempts.hpp"

namespace velka::core {
namespace {

// Local time to the minute, without seconds or a zone. It is kept as text because it is only
// quoted back in the report's heading.
std::string local_minute_now() {
    return fmt::format("{:%Y-%m-%d %H:%M}", fmt::localtime(std::time(nullptr)));
}

// Whether a report can be sent now; a login that cannot reach the backend still counts.
bool login_available(AppState& state) {
    // Stored credentials are loaded only when the session holds no token yet.
    return state.session.token().has_value() || state.session.load_credentials().has_value();
}

std::expected<void, api::SessionError> send_report(AppState& state, std::string_view text,
                                                   const std::optional<std::string>& logs) {
    // The view points into the caller's string, so logs must outlive the call. The explicit type
    // is needed because the two branches of the conditional have no common type otherwise.
    const std::optional<std::string_view> recent_logs =
        logs ? std::optional<std::string_view>(*logs) : std::nullopt;
    return api::call_authorized(state.api, state.session, [&](const std::string& token) {
        return feedback_attempt(state.api, token, text, device_model(), recent_logs);
    });
}

// Page calls overlap (every main-screen start flushes), and one report must never go twice.
std::mutex& flush_mutex() {
    static std::mutex m;
    return m;
}

}  // namespace

std::expected<std::string, CommandError> send_feedback(AppState& state, std::string_view message,
                                                       bool attach_logs) {
    std::optional<std::string> logs;
    // Taken before the login check, so a queued report carries the logs from the moment it was
    // written and not from the later flush.
    if (attach_logs) logs = support_log_bundle();

    if (!login_available(state)) {
        PendingFeedback report{std::string(message), std::move(logs), local_minute_now()};
        auto stored = update_pending_feedback([&](std::vector<PendingFeedback>& queue) {
            queue.push_back(std::move(report));
            if (queue.size() > kMaxQueuedReports) {
                // The oldest reports are at the front and go first. With one entry over the limit,
                // the erased range is exactly one long.
                queue.erase(queue.begin(), queue.end() - kMaxQueuedReports);
            }
        });
        if (!stored)
            return std::unexpected(CommandError("не удалось сохранить отчёт: " + stored.error()));
        common::write_log_line("app", "feedback: queued (not authenticated)");
        return "queued";
    }

    common::write_log_line("app",
                           fmt::format("feedback: send (logs {} bytes)", logs ? logs->size() : 0));
    auto sent = send_report(state, message, logs);
    // A report that fails here is not queued: the caller gets the error and has to send it again.
    if (!sent) return std::unexpected(session_failure(sent.error()));
    return "sent";
}

std::size_t flush_pending_feedback(AppState& state) {
    // Held through the network sends. A second flush waits and then reads a queue from which the
    // first has already removed what it sent.
    std::lock_guard one_at_a_time(flush_mutex());
    const auto queue = read_pending_feedback();
    std::vector<PendingFeedback> sent;
    for (const auto& report : queue) {
        const auto text = fmt::format("[отложенный отчёт от {}, отправлен после входа]\n{}",
                                      report.created_at, report.message);
        // A failure does not end the loop, so the reports behind it still get their turn.
        if (auto r = send_report(state, text, report.recent_logs); r) {
            sent.push_back(report);
        } else {
            common::write_log_line("app",
                                   "feedback: flush failed: " + api::user_message(r.error()));
        }
    }
    if (sent.empty()) return 0;
    // The queue may have grown while the reports went out; only the sent ones leave it.
    (void)update_pending_feedback([&](std::vector<PendingFeedback>& current) {
        for (const auto& report : sent) {
            // Matched by value, one entry for each sent report. If A and B were queued, B failed
            // and C arrived meanwhile, A is removed and B and C stay. A report that is no longer
            // in the queue is skipped.
            if (auto it = std::ranges::find(current, report); it != current.end()) {
                current.erase(it);
            }
        }
    });
    common::write_log_line("app",
                           fmt::format("feedback: flushed {} queued report(s)", sent.size()));
    return sent.size();
}

}  // namespace velka::core
