#pragma once

// File operations that the standard library cannot make safe: modes at creation, ownership checks
// and writes that never follow a symbolic link planted in the way.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velka/platform/user.hpp"

namespace velka::platform {

// Creates `dir` (mode 0700) unless it exists, then requires it to be a folder of this user that
// nobody else may enter: "{dir} is not a private folder of this user" otherwise.
std::expected<void, std::string> ensure_private_folder(const std::filesystem::path& dir);

// Makes `dir` the top of a tree of files that only this process's user may change: creates it
// (and missing parents) with `mode`, then requires that it and every folder above it (after
// resolving links) belong to this user or to root and that none of them can be changed by anyone
// else, unless it is sticky (as /tmp is) and the next step belongs to this user or root. Sets
// exactly `mode` on `dir` and answers its resolved path.
std::expected<std::filesystem::path, std::string> ensure_trusted_folder(
    const std::filesystem::path& dir, std::uint32_t mode);

// `path` resolved, when no user but root and `owner` can change it: it and every folder above it
// belong to root or `owner` and none can be written by anyone else, except that a sticky folder
// (as /tmp is) may lie above the entry's own folder. Otherwise why not: "P belongs to uid N", "P
// can be changed by other users" or "cannot resolve P: <system text>".
std::expected<std::filesystem::path, std::string> changeable_only_by(
    const std::filesystem::path& path, UserId owner);

// `changeable_only_by` root alone.
std::expected<std::filesystem::path, std::string> root_only_path(const std::filesystem::path& path);

// Creates `dir` with `mode` unless it exists, then requires it to be a real folder (no symbolic
// link) of this process's user and sets exactly `mode` on it.
std::expected<void, std::string> ensure_own_folder(const std::filesystem::path& dir,
                                                   std::uint32_t mode);

// Moves `entry` of a folder only root can change, whatever it is and however much it holds, into a
// fresh folder inside `trash` (a folder only root can enter, on the same file system) in one
// rename, so that no tree, however deep or busy, costs more; `empty_trash` removes it later. A
// folder that cannot be moved (an overlay's lower layer holds it) is emptied where it is, and
// removed. Nothing to do when there is no such entry.
std::expected<void, std::string> set_aside(const std::filesystem::path& entry,
                                           const std::filesystem::path& trash);

// Makes `dir`, an entry of a folder only root can change, a real folder of `owner` (its user and
// group) with exactly `mode`, for a program that runs as that user. Whatever stood there for
// another user (or was no real folder) is first set aside into `trash`, so nothing of another's is
// handed on. Only root can do this for another user.
std::expected<void, std::string> ensure_folder_of(const std::filesystem::path& dir,
                                                  const Identity& owner, std::uint32_t mode,
                                                  const std::filesystem::path& trash);

// Removes everything in `trash`, however deep, never following a symbolic link. What is still
// being filled (by a process that kept a folder of it open) may be left, and reported: a later
// call takes it.
std::expected<void, std::string> empty_trash(const std::filesystem::path& trash);

// Whether `user` may run the program at `path`, a resolved path: every folder on the way searchable
// and the file a regular file executable for that user, by the mode bits (root needs an execute bit
// of any kind). Otherwise why not: "P cannot be run by uid N", or "cannot inspect P: <system
// text>".
std::expected<void, std::string> runnable_by(const std::filesystem::path& path,
                                             const Identity& user);

// Who besides the owner may list and read a folder of this process's user: one user, through an
// access-list entry, or nobody (the folder is then 0700). Fails where the file system keeps no
// access lists; the folder is then left to its owner alone.
std::expected<void, std::string> set_folder_reader(const std::filesystem::path& dir,
                                                   std::optional<UserId> reader);

// Lets one other user read a file of this process's user, through an access-list entry; the file
// stays the owner's to change. Fails where the file system keeps no access lists.
std::expected<void, std::string> set_file_reader(const std::filesystem::path& file, UserId reader);

// Appends `bytes` to `file`, created with `mode` (not narrowed by the umask) when missing, and
// then, with `reader`, with an access-list entry that lets that one user read it before anything
// is written (where the file system keeps no access lists, it stays its owner's alone); what
// cannot be written is lost.
// False when the file does not open (it is a symbolic link, or the folder is not writable).
bool append_to_file(const std::filesystem::path& file, std::string_view bytes, std::uint32_t mode,
                    std::optional<UserId> reader = std::nullopt);

// Replaces the content of an existing `file` by `bytes` in place, so that it keeps its identity
// for other writers; never through a symbolic link. False when the file does not open.
bool overwrite_in_place(const std::filesystem::path& file, std::string_view bytes);

// When a file was last written, as seconds and nanoseconds since 1970 (UTC).
struct FileTime {
    std::int64_t seconds = 0;
    std::int64_t nanoseconds = 0;
};

// The last write time of `path` (a symbolic link is followed); nothing when it cannot be read.
std::optional<FileTime> last_write_time(const std::filesystem::path& path);

}  // namespace velka::platform
