#include "gtk/desktop_notifications.hpp"

#include <libnotify/notify.h>

namespace velka::app {

bool init_desktop_notifications(std::string_view app_name) {
    return notify_init(std::string(app_name).c_str());
}

bool desktop_notifications_available() {
    return notify_is_initted();
}

std::expected<void, std::string> show_desktop_notification(std::string_view title,
                                                           std::string_view body) {
    if (!notify_is_initted()) return std::unexpected("notifications are not available");
    NotifyNotification* notice =
        notify_notification_new(std::string(title).c_str(), std::string(body).c_str(), nullptr);
    GError* error = nullptr;
    const gboolean shown = notify_notification_show(notice, &error);
    g_object_unref(notice);
    if (shown) return {};
    std::string text = error ? error->message : "notification not shown";
    g_clear_error(&error);
    return std::unexpected(std::move(text));
}

}  // namespace velka::app
