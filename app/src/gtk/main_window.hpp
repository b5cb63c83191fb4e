#pragma once

// Window "main": a frameless GTK window holding the web view that shows the page from the asset
// table, the bridge through which the page calls the core, and the delivery of events to the page.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "page/bridge_message.hpp"
#include "page/window_ground.hpp"
#include "velka/core/app_handle.hpp"
#include "velka/core/command_table.hpp"

typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebView WebKitWebView;

namespace velka::app {

struct WindowSettings {
    std::string title;
    int width = 0;
    int height = 0;
    int min_width = 0;
    int min_height = 0;
};

struct MainWindowHooks {
    // Runs a core command with its argument object; false when the name is not in the table.
    std::function<bool(std::string_view name, common::json::Value args, core::ReplyFn reply)>
        run_command;
    // An http(s) address the page tried to navigate to.
    std::function<void(std::string_view url)> open_external;
    // Where blocking work of the page's operations runs (showing a desktop notice).
    core::TaskRunner* tasks = nullptr;
    // Whether the desktop shows the tray now; without an answer it is taken to show one.
    std::function<bool()> tray_present;
    // Whether a window manager runs, which minimises; without an answer it is taken to run.
    std::function<bool()> window_manager_present;
    // The window can be seen now, or no longer (hidden to the tray or minimised); on the main
    // thread, on each change.
    std::function<void(bool seen)> seen_changed;
};

class MainWindow final : public core::EventEmitter, public core::WindowControl {
  public:
    // On the main thread, GTK initialised. The web view keeps its storage in `data_dir`.
    static std::unique_ptr<MainWindow> create(const WindowSettings& settings,
                                              const std::filesystem::path& data_dir,
                                              MainWindowHooks hooks);
    ~MainWindow() override;

    // Both safe from any thread.
    void emit(std::string_view name, std::string_view payload_json) override;
    void show_main_window() override;

    // The close request of the window (its own button or the page's): the window is hidden and
    // the client stays in the tray; where the desktop shows no tray, the window is minimised
    // instead, so it stays on the taskbar.
    void on_close_request();

    // Safe from any thread. At quit: the window leaves the screen at once, before the slower
    // steps of the exit (the tunnel's disconnect, the background's end).
    void hide_for_exit();

    // The desktop's tray went away: a hidden window comes back minimised.
    void on_tray_lost();

    // The title bar's "−": the window is minimised where a window manager runs, else hidden to the
    // tray where the desktop shows one; with neither the page does not offer it.
    void on_minimize_request();

    // A window manager or a tray came or went: tells the page whether its "−" can do anything
    // ("window:can-minimize"), when that changed.
    void on_desktop_changed();

    // Starts loading the page.
    void load_page();

    WebKitWebView* web_view() const { return view_; }

    // On the main thread: whether the window could be seen when it last changed.
    bool seen() const { return told_seen_.value_or(false); }

  private:
    MainWindow(MainWindowHooks hooks, std::filesystem::path data_dir)
        : hooks_(std::move(hooks)), data_dir_(std::move(data_dir)) {}
    struct Callbacks;
    void run_operation(const BridgeOperation& operation, core::ReplyFn reply);
    // Tells the page and the hook whether the window can be seen, when that changed
    // ("window:visibility").
    void tell_visibility();
    bool window_manager_present() const;
    bool tray_present() const;
    // Whether the "−" can do anything now; the page is told when that changed since it was last
    // told or asked.
    bool can_minimize();

    // Paints the web view's ground, seen before the page's first frame, in the theme's colour.
    void paint_ground(PageTheme theme);

    MainWindowHooks hooks_;
    std::filesystem::path data_dir_;
    std::optional<bool> told_seen_;
    std::optional<bool> told_can_minimize_;
    GtkWidget* window_ = nullptr;
    WebKitWebView* view_ = nullptr;
};

}  // namespace velka::app
