#pragma once

// The account's notifications. Each request sends the session token as bearer.

#include <cstdint>
#include <expected>
#include <string_view>

#include "velka/api/client.hpp"
#include "velka/api/error.hpp"
#include "velka/api/records/notifications.hpp"

namespace velka::api {

// GET /notifications?since=N.
std::expected<NotificationsResp, ApiError> api_notifications(const ApiClient& api,
                                                             std::string_view token,
                                                             std::int64_t since);

}  // namespace velka::api
