#pragma once

// The user's package copied into root's own folder, so that what is checked afterwards is what
// gets installed: the user can neither swap nor change it any more.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <span>
#include <string>

#include "velka/platform/scratch_folder.hpp"
#include "velka/platform/user_files.hpp"

namespace velka::installer {

struct StagedPackage {
    platform::ScratchFolder folder;  // removed, with the copy, when this ends
    std::filesystem::path file;
};

// Copies `package` with the rights of `reader`, the user who asked (never root's own: a name the
// user gives must not reach what only root may open), through copy_user_file's checks, into a
// fresh 0700 folder under `staging_dir`, then hands every piece of the copy to `on_piece`. The
// error is a Russian text.
std::expected<StagedPackage, std::string> stage_package(
    const std::filesystem::path& package, const platform::Identity& reader,
    const std::filesystem::path& staging_dir, std::uint64_t max_bytes,
    const std::function<void(std::span<const std::byte>)>& on_piece);

}  // namespace velka::installer
