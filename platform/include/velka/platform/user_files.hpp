#pragma once

// Files that a user names to a process running as root. Root reads such a file only with the
// rights of that user, so that a name can never reach what the user could not read: every step of
// the path is checked by the system as if the user had opened it, no symbolic link is followed on
// the whole path, and only a regular file of that user or of root is taken.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "velka/platform/user.hpp"

namespace velka::platform {

// Whose rights a read is checked against.
struct FileReader {
    UserId uid = 0;
    GroupId gid = 0;
    std::vector<GroupId> groups;  // supplementary groups
};

// The reader for `uid` as the user database knows it; a uid it does not know reads with no group
// of its own ("nogroup") and no supplementary groups.
FileReader file_reader_for(UserId uid);

// Copies the file at `source` into `target`, which is created new (mode 0600, never through a
// symbolic link). `source` is opened with the rights of `reader` (this process's own rights when
// there is none) and must be an absolute path without ".." whose every step is a real folder (no
// symbolic link); the file must be a regular file owned by the reader or by root, at most
// `max_bytes` long. Returns the bytes copied; the error is a reason for the user without the path,
// such as "a symbolic link on the way (\"etc\")" or "Permission denied (os error 13)".
std::expected<std::size_t, std::string> copy_user_file(const std::filesystem::path& source,
                                                       const std::optional<FileReader>& reader,
                                                       const std::filesystem::path& target,
                                                       std::size_t max_bytes);

}  // namespace velka::platform
