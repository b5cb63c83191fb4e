/*
 * Carries sign-in links from the system to the page. Both a second start of the program and a link
 * event end in handle_deep_link, which parses the text, compares the brand, stores the token in
 * pending_deeplink, emits it and shows the main window. The stored token can be fetched later
 * through take_pending_deeplink, even if nobody listened to the event.
 */
#include "velka/core/shell/deep_link.hpp"

#include <fmt/format.h>

#include "velka/api/url.hpp"
#include "velka/common/json.hpp"
#include "velka/common/log_store.hpp"
#include "velka/core/app_handle.hpp"
#include "velka/core/app_state.hpp"
#include "velka/core/shell/sign_in_link.hpp"
#include "velka/platform/url_scheme.hpp"

namespace velka::core {

void register_deep_link_scheme(AppHandle& app, const platform::UrlSchemeRegistration& reg) {
    if (auto registered = platform::register_url_scheme(app.processes, reg); !registered)
        common::write_log_line("app",
                               fmt::format("deeplink register_all failed: {}", registered.error()));
}

void handle_deep_link(AppHandle& app, std::string_view text) {
    auto link = parse_sign_in_link(text);
    if (!link) return;
    // A link that names no brand passes; a named one must match the configured brand, ignoring
    // ASCII case.
    if (link->brand && !ascii_iequal(*link->brand, app.state.brand_config.brand)) {
        common::write_log_line("app",
                               fmt::format("deeplink: brand mismatch ({}), ignored", *link->brand));
        return;
    }
    // The token is a credential: it never goes to the log.
    common::write_log_line("app", "deeplink: auth token received");
    // Stored before the event goes out, so a listener that answers by taking the pending link
    // already finds it.
    app.state.pending_deeplink.set(link->token);
    std::string payload;
    common::json::append_quoted(payload, link->token);
    app.events.emit("deeplink:auth", payload);
    app.window.show_main_window();
}

void on_second_instance(AppHandle& app, const std::vector<std::string>& args) {
    app.window.show_main_window();
    // Arguments that are no sign-in link are dropped by the parser, so the whole list can go
    // through.
    for (const auto& arg : args) handle_deep_link(app, arg);
}

void on_deep_link_event(AppHandle& app, std::string_view payload) {
    const auto value = common::json::parse_value(payload);
    if (!value) return;
    const auto* items = value->as_array();
    if (!items) return;
    // Gathered first and handled afterwards: one item that is no string or no URL discards the
    // whole payload before a token is touched.
    std::vector<std::string> urls;
    for (const auto& item : *items) {
        const auto* text = item.as_string();
        if (!text) return;
        auto url = api::parse_url(*text);
        if (!url) return;
        urls.push_back(std::move(url->serialized));
    }
    for (const auto& url : urls) handle_deep_link(app, url);
}

std::optional<std::string> take_pending_deeplink(AppHandle& app) {
    return app.state.pending_deeplink.take();
}

}  // namespace velka::core
