#pragma once

// The colour the window shows before the page draws its first frame. The page keeps its theme in
// its own storage, which the shell cannot read before the page runs; without this, a dark page
// started in a light window for the half second the web process takes to start.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace velka::app {

enum class PageTheme : std::uint8_t { Light, Dark };

struct GroundColour {
    std::uint8_t red = 0;
    std::uint8_t green = 0;
    std::uint8_t blue = 0;
};

// The page's background in that theme (its palettes' "background").
GroundColour ground_colour(PageTheme theme);

// The theme a "theme:changed" event names ("dark" or "light", as a JSON string), or nothing.
std::optional<PageTheme> theme_of_event(std::string_view name, std::string_view payload_json);

// The theme last remembered in `data_dir`; light when none is, or the file is unreadable.
PageTheme remembered_theme(const std::filesystem::path& data_dir);

// Remembers the theme for the next start; a failure only costs that start its first frame.
void remember_theme(const std::filesystem::path& data_dir, PageTheme theme);

}  // namespace velka::app
