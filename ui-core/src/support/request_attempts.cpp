/*
 * Wraps single backend requests that take a token, in a form that a call_authorized callback can
 * return directly.
 */
#include "velka/core/support/request_attempts.hpp"

#include "velka/api/requests/feedback.hpp"
#include "velka/api/requests/support.hpp"
#include "velka/common/app_version.hpp"

namespace velka::core {

std::expected<void, api::ApiError> feedback_attempt(const api::ApiClient& api,
                                                    std::string_view token,
                                                    std::string_view message,
                                                    std::string_view device_model,
                                                    std::optional<std::string_view> recent_logs) {
    // The logs come before the version and the device model here, unlike in this function's own
    // parameters.
    return api::api_feedback(api, token, message, recent_logs, common::kAppVersion, device_model);
}

// Success with an empty optional means that there is no ticket; only a failed request gives an
// error.
std::expected<std::optional<api::SupportTicket>, api::ApiError> support_ticket_attempt(
    const api::ApiClient& api, std::string_view token) {
    auto reply = api::api_support_ticket(api, token);
    if (!reply) return std::unexpected(std::move(reply.error()));
    return std::move(reply->ticket);
}

}  // namespace velka::core
