/*
 * Fetches the subscription with the token that call_authorized hands to the lambda, so the request
 * itself does not read the session slot.
 */
#include "velka/core/account/subscription.hpp"

#include "velka/api/requests/account.hpp"

namespace velka::core {

std::expected<api::Subscription, api::SessionError> fetch_subscription(
    AppState& state, std::optional<std::string_view> prefer,
    std::optional<std::int64_t> user_service_id, bool fresh) {
    return api::call_authorized(state.api, state.session, [&](const std::string& token) {
        return api::api_subscription(state.api, token, prefer, user_service_id, fresh);
    });
}

}  // namespace velka::core
