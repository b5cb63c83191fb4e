#pragma once

// The folders for files the client keeps only while it runs: the single-instance socket, tray
// icons, temporary configurations handed to another program. Every such folder comes from here,
// so that no other user can read what lies there, plant a file or a link among it, or choose
// where it lands.
//
// Contract for a folder answered here: a real folder (no symbolic link) of this process's user
// that nobody else may enter (mode 0700, no group or other bits), inside a folder nobody else can
// rename it out of. Only this user can create, replace or remove entries in it, so a file created
// there by name is this user's own; still write with `write_file_atomic` or an exclusive,
// non-following create, so that a stale entry of a crashed run is replaced rather than written
// through. Nothing is removed when the process ends: callers delete what they no longer need.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace velka::platform {

struct RuntimeFolder {
    std::filesystem::path path;
    // Why the well-known folder was not used (another user made it first under /tmp, say), when a
    // fresh folder of this process stands in for it: files there are just as safe, but a later
    // launch will not find them, so single instance cannot work. Empty for the well-known folder.
    std::string refused;
};

// Where the runtime folder is looked for.
struct RuntimePlaces {
    // $XDG_RUNTIME_DIR when it is an absolute path.
    std::optional<std::filesystem::path> xdg_runtime_dir;
    std::filesystem::path temp_dir = "/tmp";
};

// The places of this process's environment.
RuntimePlaces runtime_places();

// This user's runtime folder: "<XDG_RUNTIME_DIR>/velka-vpn" when XDG_RUNTIME_DIR is a folder of
// this user that no one else can change, else "<temp>/velka-vpn-<uid>"; created 0700 when
// missing. When it exists but is not a private folder of this user (see the contract above), a
// fresh "<temp>/velka-vpn-<uid>-XXXXXX" is made instead and answered again by later calls of this
// process with the same places. Fails only when no private folder can be made at all.
std::expected<RuntimeFolder, std::string> runtime_folder(
    const RuntimePlaces& places = runtime_places());

// A private folder `name` (one plain file name, such as "tray") inside the runtime folder,
// created 0700 when missing; "<path> is not a private folder of this user" when it exists but
// breaks the contract (it is then left as it is).
std::expected<std::filesystem::path, std::string> runtime_subfolder(
    std::string_view name, const RuntimePlaces& places = runtime_places());

}  // namespace velka::platform
