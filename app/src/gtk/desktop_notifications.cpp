#include "gtk/desktop_notifications.hpp"

#include <libnotify/notify.h>

#include <mutex>

namespace velka::app {
namespace {

// libnotify keeps one connection to the notification server for the process and is not safe
// for concurrent use: notices shown from several workers at once made and dropped that connection
// twice over. Every call that uses that connection holds this lock, so a burst of notices is
// shown one by one.
std::mutex g_libnotify;

// Whether the notification server reads markup in a notice's body ("body-markup").
bool server_reads_body_markup() {
    GList* caps = notify_get_server_caps();
    bool markup = false;
    for (GList* c = caps; c != nullptr; c = c->next) {
        if (g_strcmp0(static_cast<const char*>(c->data), "body-markup") == 0) markup = true;
    }
    g_list_free_full(caps, g_free);
    return markup;
}

}  // namespace

std::string plain_notice_body(std::string_view body, bool server_reads_markup) {
    if (!server_reads_markup) return std::string(body);
    gchar* escaped = g_markup_escape_text(body.data(), static_cast<gssize>(body.size()));
    std::string text(escaped);
    g_free(escaped);
    return text;
}

bool init_desktop_notifications(std::string_view app_name) {
    std::lock_guard lock(g_libnotify);
    return notify_init(std::string(app_name).c_str());
}

bool desktop_notifications_available() {
    // A flag set once at start, before any notice: read without the lock, so that the window's
    // thread never waits behind a notice that waits on the server.
    return notify_is_initted();
}

std::expected<void, std::string> show_desktop_notification(std::string_view title,
                                                           std::string_view body) {
    std::lock_guard lock(g_libnotify);
    if (!notify_is_initted()) return std::unexpected("notifications are not available");
    const std::string text = plain_notice_body(body, server_reads_body_markup());
    NotifyNotification* notice =
        notify_notification_new(std::string(title).c_str(), text.c_str(), nullptr);
    GError* error = nullptr;
    const gboolean shown = notify_notification_show(notice, &error);
    g_object_unref(notice);
    if (shown) return {};
    std::string message = error ? error->message : "notification not shown";
    g_clear_error(&error);
    return std::unexpected(std::move(message));
}

}  // namespace velka::app
