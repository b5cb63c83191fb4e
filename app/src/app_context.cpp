/*
 * Builds the client's window, deep-link and updater settings from the branding record, on the
 * caller's thread or on a new one with an 8 MiB stack.
 */
#include "app_context.hpp"

#include <fmt/format.h>
#include <pthread.h>

#include <cstdlib>
#include <system_error>

#include "panic_hook.hpp"
#include "velka/api/client.hpp"

namespace velka::app {

// The endpoint is joined with `+`, not formatted, so `{{current_version}}` keeps both pairs of
// braces.
AppContext build_app_context(const common::BrandConfig& brand) {
    return AppContext{
        .window = {.title = brand.app_name.empty() ? "Velka VPN" : brand.app_name,
                   .width = 1040,
                   .height = 680,
                   .min_width = 880,
                   .min_height = 580},
        .deep_link_schemes = {"velkavpn"},
        .updater_endpoint = api::split_api_base(brand.api_base).origin +
                            "/api/v1/velka/win-update?current={{current_version}}",
    };
}

AppContext build_app_context_on_own_thread(const common::BrandConfig& brand) {
    struct Job {
        const common::BrandConfig* brand;
        AppContext result;
    } job{&brand, {}};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 8u * 1024u * 1024u);
    pthread_t thread;
    auto body = [](void* data) -> void* {
        auto* j = static_cast<Job*>(data);
        j->result = build_app_context(*j->brand);
        return nullptr;
    };
    // The error number is the return value, not errno.
    const int created = pthread_create(&thread, &attr, body, &job);
    pthread_attr_destroy(&attr);
    if (created != 0)
        fatal_error(fmt::format("unable to create thread with 8MiB stack: {}",
                                std::system_category().message(created)));
    // `job` lives in this stack frame: the join keeps it alive until the thread has written
    // `result`, and makes that write visible here.
    pthread_join(thread, nullptr);
    return std::move(job.result);
}

}  // namespace velka::app
