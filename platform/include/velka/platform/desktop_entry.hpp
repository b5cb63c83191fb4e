#pragma once

// Freedesktop ".desktop" files, through which the desktop starts the client at log-in and hands
// it "velkavpn" links.

#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace velka::platform {

// The name of the package's desktop entry without ".desktop": also the program name and window
// class the client gives itself, so that docks and task bars pair its window with the entry.
inline constexpr std::string_view kDesktopEntryId = "velka-vpn";

struct DesktopEntry {
    std::string name{};            // shown by the desktop
    std::filesystem::path exec{};  // absolute path of the program
    bool takes_url = false;        // the program is started with the link as its argument
    std::string mime_type{};       // e.g. "x-scheme-handler/velkavpn"; empty for none
    bool no_display = false;       // kept out of application menus
};

// The file's text. The program path is quoted by the Exec rules, so blanks, quotes, "$" or "%"
// in it cannot split or change the command line.
std::string desktop_entry_text(const DesktopEntry& entry);

// $XDG_CONFIG_HOME when it is an absolute path, else ~/.config.
std::filesystem::path user_config_dir();

// $XDG_DATA_HOME when it is an absolute path, else ~/.local/share.
std::filesystem::path user_data_dir();

// The absolute folders of a colon-separated list such as $XDG_DATA_DIRS or $PATH (`list` may be
// null), else `fallback` when it names none.
std::vector<std::filesystem::path> absolute_folders(const char* list,
                                                    std::initializer_list<const char*> fallback);

// The absolute folders of $XDG_DATA_DIRS, else /usr/local/share and /usr/share: where the desktop
// finds the entries of installed packages.
std::vector<std::filesystem::path> system_data_dirs();

}  // namespace velka::platform
