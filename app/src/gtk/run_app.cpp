#include "gtk/run_app.hpp"

#include <fmt/format.h>
#include <gtk/gtk.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <system_error>
#include <thread>

#include "gtk/app_context.hpp"
#include "gtk/app_icon.hpp"
#include "gtk/desktop_notifications.hpp"
#include "gtk/main_thread.hpp"
#include "gtk/main_window.hpp"
#include "gtk/tray_host_watch.hpp"
#include "gtk/tray_indicator.hpp"
#include "gtk/window_manager_watch.hpp"
#include "runtime/panic_hook.hpp"
#include "runtime/task_pool.hpp"
#include "velka/common/json_value.hpp"
#include "velka/common/log_store.hpp"
#include "velka/core/app_handle.hpp"
#include "velka/core/app_state.hpp"
#include "velka/core/background/background_work.hpp"
#include "velka/core/commands.hpp"
#include "velka/core/local_files.hpp"
#include "velka/core/service_link/pipe_client.hpp"
#include "velka/core/service_link/service_control.hpp"
#include "velka/core/shell/deep_link.hpp"
#include "velka/core/shell/tray.hpp"
#include "velka/core/updates/update_installer.hpp"
#include "velka/platform/autostart.hpp"
#include "velka/platform/desktop_entry.hpp"
#include "velka/platform/detached_start.hpp"
#include "velka/platform/executable_path.hpp"
#include "velka/platform/paths.hpp"
#include "velka/platform/process.hpp"
#include "velka/platform/runtime_folder.hpp"
#include "velka/platform/single_instance.hpp"
#include "velka/platform/url_scheme.hpp"

namespace velka::app {
namespace {

class ShellRestart;

// Everything the running client holds; lives until the process ends.
struct Shell {
    std::vector<std::string> launch_args;
    std::unique_ptr<platform::SingleInstance> single_instance;
    std::unique_ptr<platform::Autostart> autostart;
    std::unique_ptr<core::UpdaterFacility> updater;
    std::shared_ptr<core::UpdateInstaller> installer;
    // Read at start-up: an upgrade replaces the file, and /proc then names a deleted one.
    std::filesystem::path own_program;
    std::unique_ptr<core::AppState> state;
    std::unique_ptr<core::CommandTable> commands;
    AppContext context;
    TaskPool tasks;
    std::unique_ptr<TrayHostWatch> tray_host;
    std::unique_ptr<WindowManagerWatch> window_manager;
    std::unique_ptr<MainWindow> window;
    std::unique_ptr<TrayIndicator> tray_icon;
    std::shared_ptr<core::TrayState> tray;
    std::unique_ptr<core::BackgroundWork> background;
    std::unique_ptr<ShellRestart> restart;
    std::unique_ptr<core::AppHandle> handle;
};

// The restart after an update: the new copy must be able to claim the single instance, and it
// must not inherit this process's descriptors.
class ShellRestart final : public core::ProcessControl {
  public:
    explicit ShellRestart(Shell& shell) : shell_(shell) {}
    void restart() override {
        shell_.single_instance.reset();
        if (auto started = platform::start_detached(shell_.own_program, {}); !started) {
            common::write_log_line("app", fmt::format("restart failed: {}", started.error()));
            return;
        }
        std::fflush(nullptr);
        std::_Exit(0);
    }

  private:
    Shell& shell_;
};

// How long the exit waits for the background's runs to end on their stop.
constexpr std::chrono::seconds kExitWait{2};

// Set once the event loop is about to run; read by the second-instance listener's jobs, which
// only run inside the loop.
Shell* g_shell = nullptr;

void tray_quit_task() {
    (void)core::pipe_request_timeout(common::Request{common::Request::Disconnect{}});
    run_on_main([] { gtk_main_quit(); });
}

void on_tray_menu_event(Shell& shell, std::string_view id) {
    if (id == "show") return shell.window->show_main_window();
    if (id == "quit") {
        shell.window->hide_for_exit();
        return shell.tasks.spawn(tray_quit_task);
    }
    // The session is in memory: reading it keeps the events in the order they were picked.
    const auto action =
        core::tray_menu_action(id, shell.state->session_token_slot.get().has_value());
    if (action.show_window) shell.window->show_main_window();
    if (action.event) shell.window->emit(*action.event, "");
}

std::expected<void, std::string> build_tray(Shell& shell) {
    auto icon_dir = platform::runtime_subfolder("tray");
    if (!icon_dir) return std::unexpected(fmt::format("tray icon folder: {}", icon_dir.error()));
    auto icon =
        TrayIndicator::create(std::move(*icon_dir), default_window_icon(),
                              [&shell](std::string_view id) { on_tray_menu_event(shell, id); });
    if (!icon) return std::unexpected(icon.error());
    shell.tray_icon = std::move(*icon);
    shell.tray = core::TrayState::create(
        *shell.tray_icon, default_window_icon(),
        // Its counters come from the background's traffic meter (background_environment).
        core::TrayEnvironment{
            // On the main thread, which paints the icon anyway.
            .repeat = repeat_on_main,
        });
    return {};
}

// The links the desktop started this process with: arguments of one of the context's schemes.
std::vector<std::string> start_links(const Shell& shell) {
    std::vector<std::string> links;
    for (std::size_t i = 1; i < shell.launch_args.size(); ++i)
        for (const std::string& scheme : shell.context.deep_link_schemes)
            if (shell.launch_args[i].size() > scheme.size() &&
                g_ascii_strncasecmp(shell.launch_args[i].c_str(), scheme.c_str(), scheme.size()) ==
                    0 &&
                shell.launch_args[i][scheme.size()] == ':')
                links.push_back(shell.launch_args[i]);
    return links;
}

std::expected<void, std::string> setup_app(Shell& shell) {
    if (auto tray = build_tray(shell); !tray) return tray;
    // The background keeps the tray and tells the page, whether the window is shown or not.
    shell.background = std::make_unique<core::BackgroundWork>(
        core::background_environment(*shell.state, *shell.window, shell.tray.get()),
        core::steady_job_clock(), [](std::string_view job, const std::function<void()>& run) {
            run_reporting_panics(std::string(job).c_str(), run);
        });
    shell.background->set_window_seen(shell.window->seen());
    shell.handle.reset(new core::AppHandle{
        .state = *shell.state,
        .events = *shell.window,
        .window = *shell.window,
        .tasks = shell.tasks,
        .processes = platform::system_process_runner(),
        .autostart = *shell.autostart,
        .updater = *shell.updater,
        .process = *shell.restart,
        .tunnel = shell.background->tunnel(),
        .traffic = shell.background->traffic(),
    });
    // The close request of window "main" is wired when the window is made (MainWindow).

    for (const std::string& scheme : shell.context.deep_link_schemes)
        core::register_deep_link_scheme(
            *shell.handle, platform::UrlSchemeRegistration{
                               .scheme = scheme,
                               .app_name = shell.context.window.title,
                               .program = platform::current_executable(),
                               .applications_dir = platform::user_data_dir() / "applications",
                               .system_data_dirs = platform::system_data_dirs(),
                           });
    for (const std::string& link : start_links(shell)) core::handle_deep_link(*shell.handle, link);
    // Links that arrive while the client runs come from a second launch (single instance).

    // The tunnel's watch, the backend's questions, the service's warm-up and the two refreshes.
    shell.background->start();
    return {};
}

}  // namespace

int run_app(int argc, char** argv, const std::function<void(const StartedShell&)>& on_started,
            std::shared_ptr<core::UpdateInstaller> installer,
            const core::AppStateOptions& state_options) {
    install_panic_hook();
    // WebKit's system memory monitor reads /proc/meminfo every few seconds for the life of the
    // process, shown or hidden: near a tenth of the hidden window's cost. The page is small and its
    // web process still checks its own footprint (see MainWindow). Set before any thread starts.
    g_setenv("WEBKIT_DISABLE_MEMORY_PRESSURE_MONITOR", "1", FALSE);
    common::cleanup_old_logs(24);
    common::write_log_line("app", "app started");

    // The main thread owns the main context from the start: a job that another thread hands to
    // run_on_main before the loop runs (a second launch during start-up) then waits for the loop
    // instead of running at once on the caller's thread, where it would be dropped.
    g_main_context_acquire(g_main_context_default());

    auto shell = std::make_unique<Shell>();
    shell->launch_args.assign(argv, argv + argc);
    shell->own_program = platform::current_executable();
    shell->installer = installer ? std::move(installer) : core::make_system_installer();

    // Single instance: a later launch hands its arguments over and ends here.
    std::error_code ec;
    auto socket = platform::default_instance_socket_path();
    auto claimed =
        !socket ? std::unexpected(socket.error())
                : platform::claim_single_instance(
                      *socket, {shell->launch_args, std::filesystem::current_path(ec).string()},
                      [](platform::InstanceArgs later) {
                          run_on_main([args = std::move(later.args)] {
                              if (g_shell) core::on_second_instance(*g_shell->handle, args);
                          });
                      });
    if (!claimed) {
        common::write_log_line("app", fmt::format("single instance: {}", claimed.error()));
    } else if (!*claimed) {
        return 0;
    } else {
        shell->single_instance = std::move(*claimed);
    }
    // Only now, as the one client of this user, is no save of ours under way.
    core::clear_interrupted_writes();
    // The desktop pairs the window with its entry by these names (X11's class, Wayland's app id);
    // GTK sets its own class at start-up, so ours comes after it.
    g_set_prgname(std::string(platform::kDesktopEntryId).c_str());
    if (!gtk_init_check(&argc, &argv)) {
        common::write_log_line("app", "cannot open the display");
        std::fprintf(stderr, "velka_vpn: cannot open the display\n");
        return 1;
    }
    gdk_set_program_class(std::string(platform::kDesktopEntryId).c_str());
    // Deep links: the schemes come from the context and are registered at set-up.
    shell->autostart = platform::make_login_autostart(platform::default_autostart_dir(),
                                                      platform::current_executable(), "Velka VPN");
    init_desktop_notifications("Velka VPN");
    // Updater: its settings come from the context below.

    // The window goes up and its page starts loading first; what only the page's commands need
    // (the backend client, the stored session from the keyring) is built meanwhile, before the
    // event loop hands the page its first command.
    auto brand = core::load_brand_config(state_options);
    if (!brand) fatal_error(brand.error());
    shell->context = build_app_context_on_own_thread(*brand);
    Shell& s = *shell;
    // What the title bar's "−" can do follows both.
    const auto desktop_changed = [&s] {
        if (s.window) s.window->on_desktop_changed();
    };
    s.tray_host = std::make_unique<TrayHostWatch>(
        [&s] {
            if (s.window) s.window->on_tray_lost();
        },
        desktop_changed);
    s.window_manager = std::make_unique<WindowManagerWatch>(desktop_changed);
    s.window = MainWindow::create(
        s.context.window, platform::product_dir() / "webview",
        MainWindowHooks{
            .run_command =
                [&s](std::string_view name, common::json::Value args, core::ReplyFn reply) {
                    return s.commands->dispatch(*s.handle, name, std::move(args), std::move(reply));
                },
            // Links go through the command the page would use, off the window's thread.
            .open_external =
                [&s](std::string_view url) {
                    common::json::Value args;
                    args.set("url", url);
                    s.tasks.spawn([&s, args = std::move(args)]() mutable {
                        s.commands->dispatch(*s.handle, "open_external", std::move(args),
                                             [](auto) {});
                    });
                },
            .tasks = &s.tasks,
            .tray_present = [&s] { return s.tray_host->tray_present(); },
            .window_manager_present = [&s] { return s.window_manager->present(); },
            // The traffic row's reading follows the window (before the background exists, it
            // starts from the window's state).
            .seen_changed =
                [&s](bool seen) {
                    if (s.background) s.background->set_window_seen(seen);
                },
        });
    s.window->load_page();

    auto state = core::build_app_state(state_options);
    if (!state) fatal_error(state.error());
    s.state = std::move(*state);
    s.commands = std::make_unique<core::CommandTable>(core::build_command_table());
    s.updater = core::make_client_updater_facility(*s.state, s.context.updater, s.installer);
    s.restart = std::make_unique<ShellRestart>(s);
    // A failed set-up ends start-up as a fatal error; nothing half-built is torn down.
    if (auto ok = setup_app(s); !ok) fatal_error(fmt::format("setup failed: {}", ok.error()));
    if (on_started)
        on_started(StartedShell{
            .window = *s.window,
            .pick_tray_item = [&s](std::string_view id) { on_tray_menu_event(s, id); },
            .tray_present = [&s] { return s.tray_host->tray_present(); },
        });
    g_shell = shell.release();
    gtk_main();
    // Nothing of the background outlives the loop: it would set the tray and tell a closing page.
    // Its stop ends a warm-up's password prompt at once; a backend request under way would run to
    // its time-out (up to 20 s an address), so the process ends after a short wait whatever is
    // left: nothing such a run could still do matters once the user has quit, and the files it
    // writes are replaced whole or not at all. Nothing is destroyed before the end of the process.
    auto stopped = std::make_shared<std::promise<void>>();
    auto background_stopped = stopped->get_future();
    std::thread([stopped] {
        g_shell->background->stop();
        stopped->set_value();
    }).detach();
    if (background_stopped.wait_for(kExitWait) != std::future_status::ready)
        common::write_log_line("app", "exit: a background run still under way is left to the end");
    std::fflush(nullptr);
    std::_Exit(0);
}

}  // namespace velka::app
