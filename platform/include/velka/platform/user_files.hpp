#pragma once

// Files that a user names to a process running as root. Root reads such a file only as that
// user, so that a name can never reach what the user could not read: the file is opened in a
// short-lived child that has wholly become the user (supplementary groups, gid, uid, no
// capability left), every step of the path is checked by the system as the user's own open, no
// symbolic link is followed on the whole path, and only a regular file of that user or of root on
// an ordinary file system is taken. The copy is made by that child too, within its deadline, into
// a file root opened: root never opens or reads the user's file itself, so nothing the user makes
// hang (a FUSE folder of theirs) can hold a thread of root's.

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "velka/platform/interruption.hpp"
#include "velka/platform/user.hpp"

namespace velka::platform {

// What bounds a read besides the file's size. The user can stop the child that reads for them
// (SIGSTOP) or make its open or its reads hang (a FUSE folder of theirs): its caller waits no
// longer than this. A child that is killed is reaped in the background, by one thread for all
// such children, since a request the user's FUSE folder holds keeps even a killed process until
// the folder lets it go.
struct ReadBounds {
    // The child has copied the file within this, or it is killed and the copy fails (NoAnswer).
    std::chrono::milliseconds answer_within{5000};
    // When raised, the wait for the child ends at once (Interrupted) and the child is killed.
    const Interruption* interruption = nullptr;
};

struct UserFileError {
    enum class Kind {
        Refused,      // the file is not one the reader may copy: `message` says why
        NoAnswer,     // the child did not finish within `answer_within`
        Interrupted,  // the caller's interruption was raised
    };
    Kind kind = Kind::Refused;
    std::string message;
};

// Copies the file at `source`, read as `reader` (with this process's own rights when there is
// none, or when the reader is this process's own user), into `target`, which is created new (mode
// 0600, never through a symbolic link) and removed again when the copy fails. `source` must be an
// absolute path without ".." whose every step is a real folder (no symbolic link); the file must be
// a regular file owned by the reader or by root, on none of the kernel's own file systems (/proc,
// /sys and the like, told by the open file's file system, whatever its path), at most `max_bytes`
// long, and a FIFO cannot hold the open. The whole copy, the open and every read, is done by a
// child within `bounds`. Returns the bytes copied; the error is a reason for the user without the
// path, such as "a symbolic link on the way (\"etc\")" or "Permission denied (os error 13)".
std::expected<std::size_t, UserFileError> copy_user_file(const std::filesystem::path& source,
                                                         const std::optional<Identity>& reader,
                                                         const std::filesystem::path& target,
                                                         std::size_t max_bytes,
                                                         const ReadBounds& bounds = {});

}  // namespace velka::platform
