#pragma once

// The backend's notifications and mobile-app version record.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "velka/common/json.hpp"

namespace velka::api {

namespace json = common::json;

struct NotificationItem {
    std::int64_t id = 0;
    std::string type;
    std::string title;
    std::string body;
    std::string created_at;

    bool operator==(const NotificationItem&) const = default;
    static constexpr std::string_view json_name = "NotificationItem";
    static constexpr auto json_fields =
        std::make_tuple(json::field("id", &NotificationItem::id),
                        json::field("type", &NotificationItem::type, json::defaulted).snake("kind"),
                        json::field("title", &NotificationItem::title, json::defaulted),
                        json::field("body", &NotificationItem::body, json::defaulted),
                        json::field("createdAt", &NotificationItem::created_at, json::defaulted));
};

// The reply of GET /notifications?since=N. Its snake_case form, with "items" and "kind" for
// "notifications" and "type", is the answer of `notifications`.
struct NotificationsResp {
    std::vector<NotificationItem> notifications;
    std::int64_t last_id = 0;
    std::int64_t last_read_id = 0;

    bool operator==(const NotificationsResp&) const = default;
    static constexpr std::string_view json_name = "NotificationsResp";
    static constexpr auto json_fields = std::make_tuple(
        json::field("notifications", &NotificationsResp::notifications, json::defaulted)
            .snake("items"),
        json::field("lastId", &NotificationsResp::last_id, json::defaulted),
        json::field("lastReadId", &NotificationsResp::last_read_id, json::defaulted));
};

// The reply of GET /version: the current mobile app, not this client. Its snake_case form, with
// "url" for "apkUrl", is the answer of `check_update`.
struct VersionResponse {
    std::int64_t version_code = 0;
    std::optional<std::string> version;
    std::optional<std::string> apk_url;
    std::optional<std::string> changelog;
    bool required = false;

    bool operator==(const VersionResponse&) const = default;
    static constexpr std::string_view json_name = "VersionResponse";
    static constexpr auto json_fields = std::make_tuple(
        json::field("versionCode", &VersionResponse::version_code, json::defaulted),
        json::field("version", &VersionResponse::version, json::defaulted),
        json::field("apkUrl", &VersionResponse::apk_url, json::defaulted).snake("url"),
        json::field("changelog", &VersionResponse::changelog, json::defaulted),
        json::field("required", &VersionResponse::required, json::defaulted));
};

}  // namespace velka::api
