#pragma once

// Whole-file reads and writes that never leave a torn file behind.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace velka::platform {

// Whether a written file must outlast a power cut (synced to disk before it replaces the old
// one), or need only never be seen torn: a file that lives no longer than a process has no
// reason to wait for the disk.
enum class Durability : std::uint8_t { Synced, Unsynced };

// Writes `bytes` to a new temporary file in the target's folder (exclusive create, no symlink
// following, synced to disk unless `durability` says otherwise) with exactly `mode`, then renames
// it over `path`. On failure the target is untouched and the error is the system's message plus
// " (os error N)".
std::expected<void, std::string> write_file_atomic(const std::filesystem::path& path,
                                                   std::string_view bytes,
                                                   std::uint32_t mode = 0600,
                                                   Durability durability = Durability::Synced);

// The whole content of a regular file, or nothing when it is missing, unreadable, not a regular
// file or larger than `max_bytes`.
std::optional<std::string> read_file(const std::filesystem::path& path, std::size_t max_bytes);

// The whole content of a regular file; nothing when there is no such file; an error when there is
// one but it cannot be read whole: the system's message plus " (os error N)", "not a regular
// file" or "larger than N bytes".
std::expected<std::optional<std::string>, std::string> read_file_if_present(
    const std::filesystem::path& path, std::size_t max_bytes);

// Removes from `dir` the temporary files that `write_file_atomic` leaves when it is killed before
// its rename (".<name>.tmp-<hex>"), and the files `also_leftover` names, once untouched for
// `min_age` (a live writer's file is younger). Only regular files go; no link is followed; what
// cannot be removed stays. Answers how many were removed.
std::size_t remove_interrupted_writes(
    const std::filesystem::path& dir, std::chrono::seconds min_age,
    const std::function<bool(std::string_view name)>& also_leftover = {});

}  // namespace velka::platform
