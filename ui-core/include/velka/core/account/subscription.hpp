#pragma once

// The signed-in account's record with its services, for the account screens and the hourly
// refresh of the tunnel configurations.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "velka/api/records/subscription.hpp"
#include "velka/api/session.hpp"
#include "velka/core/app_state.hpp"

namespace velka::core {

// GET /subscription as an authorized call: the session token, one re-login on 401 and one retry.
std::expected<api::Subscription, api::SessionError> fetch_subscription(
    AppState& state, std::optional<std::string_view> prefer,
    std::optional<std::int64_t> user_service_id, bool fresh);

}  // namespace velka::core
