#pragma once

// Feedback reports and the user's feedback thread with the developers' replies. Each request
// sends the session token as bearer.

#include <expected>
#include <optional>
#include <string_view>

#include "velka/api/client.hpp"
#include "velka/api/error.hpp"
#include "velka/api/records/support.hpp"

namespace velka::api {

// POST /feedback with its keys in ascending order; "recentLogs" is sent only when `recent_logs`
// is given. A report may carry a large log bundle and has a time-out of its own (60 s).
std::expected<void, ApiError> api_feedback(const ApiClient& api, std::string_view token,
                                           std::string_view message,
                                           std::optional<std::string_view> recent_logs,
                                           std::string_view app_version,
                                           std::string_view device_model);

// GET /feedback/mine.
std::expected<FeedbackMineResp, ApiError> api_feedback_mine(const ApiClient& api,
                                                            std::string_view token);

// POST /feedback/mine/seen with {}: any 2xx is success.
std::expected<void, ApiError> api_feedback_seen(const ApiClient& api, std::string_view token);

}  // namespace velka::api
