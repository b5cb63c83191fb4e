#pragma once

// The tray icon on the desktop's status notifier (libayatana-appindicator).
//
// The indicator shows icons from files, so each distinct picture is written once as a PNG file into
// a private runtime folder and named by its absolute path (not through an icon theme folder: the
// library's fallback icon reads past its search path list when one is set). It has no tooltip: the
// text goes to the indicator's title, which the panels show on hover. It reports no left click
// either: the middle click ("secondary activate") picks "show", and the right or left button opens
// the menu, as the panel decides.

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "velka/core/shell/tray.hpp"

typedef struct _AppIndicator AppIndicator;

namespace velka::app {

class TrayIndicator final : public core::TrayIcon {
  public:
    using MenuHandler = std::function<void(std::string_view item_id)>;

    // On the main thread. `icon_dir` is a private runtime folder (platform/runtime_folder.hpp).
    static std::expected<std::unique_ptr<TrayIndicator>, std::string> create(
        std::filesystem::path icon_dir, const core::RgbaImage& idle_image, MenuHandler on_menu);
    ~TrayIndicator() override;

    // Both may be called from any thread; the indicator ends showing the last values set.
    void set_image(const core::RgbaImage& image) override;
    void set_tooltip(std::string_view text) override;

  private:
    TrayIndicator(std::filesystem::path icon_dir, MenuHandler on_menu);
    // The absolute path of the picture's file, written on first use.
    std::expected<std::string, std::string> icon_file_for(const core::RgbaImage& image);
    void apply_on_main();

    std::filesystem::path icon_dir_;
    MenuHandler on_menu_;
    AppIndicator* indicator_ = nullptr;
    std::mutex mutex_;
    std::set<std::string> written_;  // icon files already written
    std::string wanted_icon_;
    std::string wanted_title_;
    // An apply is queued on the main thread and has not yet read the wishes: a later wish rides on
    // it, so a pulse wakes the main thread once.
    bool apply_queued_ = false;
    // What the indicator shows (main thread only): each change is a signal on the session bus, and
    // the desktop's tray then asks for the new value.
    std::string shown_icon_;
    std::string shown_title_;
};

}  // namespace velka::app
