#pragma once

// One try of a support request, as the support and feedback commands build it for each attempt of
// an authorized call (the first with the session token, the second with the renewed one).

#include <expected>
#include <optional>
#include <string_view>

#include "velka/api/client.hpp"
#include "velka/api/error.hpp"
#include "velka/api/records/support.hpp"

namespace velka::core {

// One feedback report from this version of the client; "recentLogs" only when logs are given.
std::expected<void, api::ApiError> feedback_attempt(const api::ApiClient& api,
                                                    std::string_view token,
                                                    std::string_view message,
                                                    std::string_view device_model,
                                                    std::optional<std::string_view> recent_logs);

// The user's support ticket, none while the user has none.
std::expected<std::optional<api::SupportTicket>, api::ApiError> support_ticket_attempt(
    const api::ApiClient& api, std::string_view token);

}  // namespace velka::core
