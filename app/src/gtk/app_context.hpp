#pragma once

// The client's fixed configuration: its window, its deep-link scheme and its updater settings.

#include <string>
#include <vector>

#include "gtk/main_window.hpp"
#include "velka/common/branding.hpp"
#include "velka/core/updates/manifest_updater.hpp"

namespace velka::app {

struct AppContext {
    WindowSettings window;
    std::vector<std::string> deep_link_schemes;
    // The updater's configured endpoint ("{{current_version}}" stands for the running version),
    // the public key of package signatures and the install mode.
    core::UpdaterSettings updater;
};

// The context of this build: the updater endpoint lies on the branding record's backend origin.
AppContext build_app_context(const common::BrandConfig& brand);

// `build_app_context` run on a thread of its own with an 8 MiB stack, joined before returning.
// Without such a thread the process ends as a fatal error.
AppContext build_app_context_on_own_thread(const common::BrandConfig& brand);

}  // namespace velka::app
