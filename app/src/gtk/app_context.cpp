/*
 * Derives the window, deep-link and updater settings from the branding record and the core's
 * update key, directly or through a helper that runs the same builder on a thread with a larger
 * stack.
 */
#include "gtk/app_context.hpp"

#include <fmt/format.h>

#include <cstdlib>

#include "runtime/panic_hook.hpp"
#include "velka/api/client.hpp"
#include "velka/platform/threads.hpp"

namespace velka::app {

AppContext build_app_context(const common::BrandConfig& brand) {
    return AppContext{
        .window = {.title = brand.app_name.empty() ? "Velka VPN" : brand.app_name,
                   .width = 1040,
                   .height = 680,
                   .min_width = 880,
                   .min_height = 580},
        .deep_link_schemes = {"velkavpn"},
        // The backend serves this client's updates on its Windows client's path.
        .updater = {.endpoint = api::split_api_base(brand.api_base).origin +
                                "/api/v1/velka/win-update?current={{current_version}}",
                    .public_key = std::string(core::compiled_update_key()),
                    .install_mode = "passive"},
    };
}

AppContext build_app_context_on_own_thread(const common::BrandConfig& brand) {
    AppContext result;
    // The lambda writes to this frame's `result` by reference, which works only because the call
    // returns after the thread has ended.
    auto ran = platform::run_with_stack_size(8u * 1024u * 1024u,
                                             [&] { result = build_app_context(brand); });
    // Checked before `result` is used: without a thread it would still be the default-constructed
    // context.
    if (!ran)
        fatal_error(
            fmt::format("unable to create thread with 8MiB stack: {}", ran.error().message()));
    return result;
}

}  // namespace velka::app
