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

// POST /notifications/read {"upTo":N}: everything up to that id counts as read. Any 2xx is
// success.
std::expected<void, ApiError> api_notifications_read(const ApiClient& api, std::string_view token,
                                                     std::int64_t up_to);

}  // namespace velka::api
