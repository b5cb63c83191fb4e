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

// The body as the notification server must get it to show `body` as plain text: escaped when the
// server reads markup, so that a backend's or an operator's text never becomes a link or an image.
// The summary is plain text for every server and is passed as it is.
std::string plain_notice_body(std::string_view body, bool server_reads_markup);

// Shows one notice, its title and body as plain text; the error is libnotify's text (no
// notification service, for example).
std::expected<void, std::string> show_desktop_notification(std::string_view title,
                                                           std::string_view body);

}  // namespace velka::app
