#pragma once

// Whole-file reads and writes that never leave a torn file behind.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace velka::platform {

// Writes `bytes` to a new temporary file in the target's folder (exclusive create, no symlink
// following, synced to disk) with exactly `mode`, then renames it over `path`. On failure the
// target is untouched and the error is the system's message plus " (os error N)".
std::expected<void, std::string> write_file_atomic(const std::filesystem::path& path,
                                                   std::string_view bytes,
                                                   std::uint32_t mode = 0600);

// The whole content of a regular file, or nothing when it is missing, unreadable, not a regular
// file or larger than `max_bytes`.
std::optional<std::string> read_file(const std::filesystem::path& path, std::size_t max_bytes);

}  // namespace velka::platform
