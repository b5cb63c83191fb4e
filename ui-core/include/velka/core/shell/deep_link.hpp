#pragma once

// Sign-in links (sign_in_link.hpp) arrive as start arguments, from a second launch of the program
// or from the desktop's URL handler while the client runs; an accepted token waits in `AppState`
// until the page takes it.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velka::platform {
struct UrlSchemeRegistration;
}

namespace velka::core {

struct AppHandle;

// At set-up: makes this program the user's handler of its link scheme. A failure is written to
// the "app" log as "deeplink register_all failed: {}" and start-up goes on.
void register_deep_link_scheme(AppHandle& app, const platform::UrlSchemeRegistration& reg);

// Accepts a sign-in link made for this brand: keeps its token for the page, tells the page with
// "deeplink:auth" and brings the main window forward. Anything else is ignored.
void handle_deep_link(AppHandle& app, std::string_view text);

// A second launch of the program handed over its arguments (the working folder is not used).
void on_second_instance(AppHandle& app, const std::vector<std::string>& args);

// The desktop's URL handler reported new URLs: a JSON array of URL strings. A payload that is not
// such an array, or holds one text that is not a URL, is ignored as a whole.
void on_deep_link_event(AppHandle& app, std::string_view payload);

// The token waiting for the page, taken out (a second call gives nothing).
std::optional<std::string> take_pending_deeplink(AppHandle& app);

}  // namespace velka::core
