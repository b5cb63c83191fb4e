/*
 * Keeps the page's theme across starts in a small file and maps it to the window's first
 * background colour. `theme_of_event` picks the theme out of page events, `remember_theme` stores
 * it, and `remembered_theme` reads it back at a later start.
 */
#include "page/window_ground.hpp"

#include <string>

#include "velka/platform/atomic_file.hpp"

namespace velka::app {
namespace {

constexpr std::string_view kFileName = "window-theme";
constexpr std::string_view kDark = "dark";
constexpr std::string_view kLight = "light";

}  // namespace

GroundColour ground_colour(PageTheme theme) {
    return theme == PageTheme::Dark ? GroundColour{0x0E, 0x0F, 0x12}
                                    : GroundColour{0xF1, 0xF1, 0xF3};
}

std::optional<PageTheme> theme_of_event(std::string_view name, std::string_view payload_json) {
    if (name != "theme:changed") return std::nullopt;
    // Compared as raw JSON text, quotes included, so a payload with surrounding spaces names no
    // theme.
    if (payload_json == "\"dark\"") return PageTheme::Dark;
    if (payload_json == "\"light\"") return PageTheme::Light;
    return std::nullopt;
}

PageTheme remembered_theme(const std::filesystem::path& data_dir) {
    // The word must match exactly: "dark" followed by a newline counts as light.
    const auto text = platform::read_file(data_dir / kFileName, 16);
    return text && *text == kDark ? PageTheme::Dark : PageTheme::Light;
}

void remember_theme(const std::filesystem::path& data_dir, PageTheme theme) {
    // Unsynced: losing it to a power cut costs one start its first frame, nothing more.
    (void)platform::write_file_atomic(data_dir / kFileName,
                                      theme == PageTheme::Dark ? kDark : kLight, 0600,
                                      platform::Durability::Unsynced);
}

}  // namespace velka::app
