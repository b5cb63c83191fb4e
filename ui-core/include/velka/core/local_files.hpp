#pragma once

// The client's small local files in its product folder, and how they are saved.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace velka::core {

// The product folder (platform::product_dir()), created with its parents; a failure to create
// it is ignored here and shows when a file is written.
std::filesystem::path local_dir();

// local_dir() / "settings.json".
std::filesystem::path settings_path();

// local_dir() / "split.json".
std::filesystem::path split_config_path();

// Replaces `path` whole through a temporary file in the same folder, so a reader sees the old
// or the new text, never a part. The error is the system's text.
std::expected<void, std::string> save_local_file(const std::filesystem::path& path,
                                                 std::string_view text);

// At start: removes what writers killed mid-write left in the client's folders (the temporary
// files of settings.json, the feedback queue, the stored credentials and the other files saved
// whole, and half-made data keys), once a minute old, so that no live writer loses its file.
void clear_interrupted_writes();

}  // namespace velka::core
