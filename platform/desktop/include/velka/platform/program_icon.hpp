#pragma once

// The icons of installed programs, found the way the desktop finds them: the desktop entry whose
// program is the executable (in the "applications" folders of the XDG data folders), then the
// icon it names, by path or by name in the icon theme ("hicolor", the theme every desktop has and
// programs install into) or among the pixmaps. Each icon comes as a PNG image (8 bits per channel,
// RGBA, at most kProgramIconSize pixels a side) in a data URL ready for an image element.

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace velka::platform {

inline constexpr int kProgramIconSize = 32;

struct IconFolders {
    // Searched in this order: $XDG_DATA_HOME, then every folder of $XDG_DATA_DIRS.
    std::vector<std::filesystem::path> data_dirs;
    // Where a desktop entry's program named without a path is found ($PATH).
    std::vector<std::filesystem::path> program_dirs;
    // The user's own legacy icon folder (~/.icons), searched before the data folders' "icons".
    std::optional<std::filesystem::path> home_icons;
};

// The folders of this session, from the environment (the XDG defaults where a variable is unset
// or names no absolute path).
IconFolders icon_folders_from_environment();

class ProgramIcons {
  public:
    explicit ProgramIcons(IconFolders folders) : folders_(std::move(folders)) {}

    // "data:image/png;base64,…" for each executable (an absolute path as the process list gives
    // it), in the order given; none where the program has no desktop entry or its icon cannot be
    // found or read. A program's answer is kept for the life of this object; the desktop entries
    // are read once per call that meets a program not asked about before. Safe from any thread.
    std::vector<std::optional<std::string>> icon_urls(
        const std::vector<std::filesystem::path>& executables);

  private:
    IconFolders folders_;
    std::mutex mutex_;
    std::unordered_map<std::string, std::optional<std::string>> known_;
};

}  // namespace velka::platform
