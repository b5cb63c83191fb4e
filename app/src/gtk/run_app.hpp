#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "velka/core/app_state.hpp"

namespace velka::core {
class UpdateInstaller;
}

namespace velka::app {

class MainWindow;

// The running client as a program built on the shell sees it: on the main thread, once the
// window and the tray exist and before the event loop runs.
struct StartedShell {
    MainWindow& window;
    // Acts as a click on the tray menu's item `id`.
    std::function<void(std::string_view id)> pick_tray_item;
    // Whether the desktop shows a tray now, as a close of the window sees it.
    std::function<bool()> tray_present;
};

// The whole client: start-up, the event loop, and the end of the process. Returns only for a
// launch that handed its arguments to the running client, or when start-up failed. The shipped
// program passes no `on_started`, no `installer` (the system's is used) and no `state_options`
// (the compiled-in branding and roots); the end-to-end tests' program attaches its page driver,
// its stand-in installer and, for a loopback backend, its own branding and roots there.
int run_app(int argc, char** argv, const std::function<void(const StartedShell&)>& on_started = {},
            std::shared_ptr<core::UpdateInstaller> installer = {},
            const core::AppStateOptions& state_options = {});

}  // namespace velka::app
