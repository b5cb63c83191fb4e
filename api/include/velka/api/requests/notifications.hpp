#pragma once

// The account's notifications, each request with the session token as bearer, and the mobile
// app's public version record.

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

// GET /version without a bearer: a refused connection or a time-out moves on to the next origin,
// any answer ends the walk.
std::expected<VersionResponse, ApiError> api_version(const ApiClient& api);

}  // namespace velka::api
