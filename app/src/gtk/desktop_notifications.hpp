#pragma once

// Desktop notices of the page (libnotify).

#include <expected>
#include <string>
#include <string_view>

namespace velka::app {

// Registers the application with libnotify; false when no notification service can be used.
bool init_desktop_notifications(std::string_view app_name);

// Whether notices can be shown: libnotify is initialised. There is no per-user permission prompt
// on this desktop, so a request is answered from the same state.
bool desktop_notifications_available();

// Shows one notice; the error is libnotify's text (no notification service, for example).
std::expected<void, std::string> show_desktop_notification(std::string_view title,
                                                           std::string_view body);

}  // namespace velka::app
