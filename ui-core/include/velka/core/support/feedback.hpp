#pragma once

// Problem reports to the developers: sent at once while a login exists, queued on disk while none
// does, and sent from the queue after the next sign-in.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "velka/core/command_table.hpp"

namespace velka::core {

struct AppState;

inline constexpr std::size_t kMaxQueuedReports = 10;

// "sent", "queued", or the error text: the authorized call's, or the failure to store the queue
// (a report that was not stored is never answered as queued).
std::expected<std::string, CommandError> send_feedback(AppState& state, std::string_view message,
                                                       bool attach_logs);

// Sends the queued reports one after another and answers how many went; each failure is logged and
// leaves its report queued unchanged. One flush runs at a time. It sends from a snapshot and then
// removes exactly the reports it sent, so a report queued meanwhile stays.
std::size_t flush_pending_feedback(AppState& state);

}  // namespace velka::core
