#include "velka/platform/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "velka/platform/os_error.hpp"
#include "velka/platform/random_text.hpp"
#include "velka/platform/unique_fd.hpp"

namespace velka::platform {
namespace {

// Entry kinds of a POSIX access list as the kernel stores them in "system.posix_acl_access".
enum AclTag : std::uint16_t {
    kAclUserObj = 0x01,
    kAclUser = 0x02,
    kAclGroupObj = 0x04,
    kAclMask = 0x10,
    kAclOther = 0x20,
};
constexpr std::uint32_t kAclUndefinedId = 0xFFFFFFFF;

// The binary access list: version 2, then entries of (tag, permissions, id) in little-endian
// order, sorted by tag. The owner keeps `owner` (all for a folder, read and write for a file), the
// reader gets `perm` (read and enter for a folder, read for a file).
std::string access_list(UserId reader, std::uint16_t owner, std::uint16_t perm) {
    struct Entry {
        std::uint16_t tag;
        std::uint16_t perm;
        std::uint32_t id;
    };
    const Entry entries[] = {
        {kAclUserObj, owner, kAclUndefinedId}, {kAclUser, perm, reader},
        {kAclGroupObj, 0, kAclUndefinedId},    {kAclMask, perm, kAclUndefinedId},
        {kAclOther, 0, kAclUndefinedId},
    };
    std::string out;
    const auto put = [&out](std::uint32_t v, int bytes) {
        for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    };
    put(2, 4);
    for (const auto& e : entries) {
        put(e.tag, 2);
        put(e.perm, 2);
        put(e.id, 4);
    }
    return out;
}

// Lets `reader` read the open file `fd`, through an access-list entry; the owner keeps reading and
// writing it, nobody else may.
bool let_read(int fd, UserId reader) {
    const auto acl = access_list(reader, 06, 04);
    return ::fsetxattr(fd, "system.posix_acl_access", acl.data(), acl.size(), 0) == 0;
}

// Writes what it can; callers of these helpers ignore partial writes by design.
void write_ignoring_errors(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

bool write_to(const std::filesystem::path& file, int flags, std::string_view bytes,
              std::uint32_t mode, std::optional<UserId> reader = std::nullopt) {
    flags |= O_WRONLY | O_CLOEXEC | O_NOFOLLOW;
    UniqueFd fd;
    if ((flags & O_CREAT) != 0) {
        // A file it makes gets `mode` itself, whatever the umask (the service's is 0077).
        fd = UniqueFd(::open(file.c_str(), flags | O_EXCL, mode));
        if (fd) {
            (void)::fchmod(fd.get(), mode);
            if (reader) (void)let_read(fd.get(), *reader);
        } else if (errno == EEXIST) {
            fd = UniqueFd(::open(file.c_str(), flags & ~O_CREAT));
        }
    } else {
        fd = UniqueFd(::open(file.c_str(), flags));
    }
    if (!fd) return false;
    write_ignoring_errors(fd.get(), bytes);
    return true;
}

// Where a removal moves what lies too deep to be removed where it is, so that no tree, however
// deep, needs more than a fixed number of open folders.
struct Hoist {
    int top = -1;  // the folder it goes to, open
    bool used = false;
};

// Empties the folder open at `dir`, one entry at a time through descriptors: an entry swapped
// for a symbolic link meanwhile is removed as a link, so nothing outside the folder is touched.
// Folders nested deeper than a sane tree are moved to `hoist`'s folder, for a later pass; without
// one they are left and reported.
std::expected<void, std::string> empty_folder(int dir, Hoist* hoist = nullptr, int depth = 0) {
    constexpr int kMaxDepth = 64;
    const int listing = ::fcntl(dir, F_DUPFD_CLOEXEC, 0);
    DIR* stream = listing < 0 ? nullptr : ::fdopendir(listing);
    if (!stream) {
        const int error = errno;
        if (listing >= 0) ::close(listing);
        return std::unexpected(os_error_text(error));
    }
    // The copy shares its position with `dir`, which an earlier pass left at the end.
    ::rewinddir(stream);
    std::expected<void, std::string> result;
    while (const dirent* entry = ::readdir(stream)) {
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        if (::unlinkat(dir, entry->d_name, 0) == 0 || errno == ENOENT) continue;
        if (errno != EISDIR && errno != EPERM) {
            result = std::unexpected(os_error_text(errno));
            break;
        }
        if (depth >= kMaxDepth) {
            if (!hoist) {
                result = std::unexpected(std::string("folders nested too deep"));
                break;
            }
            const auto moved = fmt::format("deep-{}", random_hex(8));
            if (::renameat(dir, entry->d_name, hoist->top, moved.c_str()) != 0 && errno != ENOENT) {
                result = std::unexpected(os_error_text(errno));
                break;
            }
            hoist->used = true;
            continue;
        }
        UniqueFd sub(::openat(dir, entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!sub) {
            // Became something else meanwhile: try once more as it is now.
            if (::unlinkat(dir, entry->d_name, 0) == 0 || errno == ENOENT) continue;
            result = std::unexpected(os_error_text(errno));
            break;
        }
        if (result = empty_folder(sub.get(), hoist, depth + 1); !result) break;
        if (::unlinkat(dir, entry->d_name, AT_REMOVEDIR) != 0 && errno != ENOENT) {
            result = std::unexpected(os_error_text(errno));
            break;
        }
    }
    ::closedir(stream);
    return result;
}

std::string not_trusted(const std::filesystem::path& p, std::string_view why) {
    return fmt::format("{} {}", p.native(), why);
}

}  // namespace

std::expected<std::filesystem::path, std::string> ensure_trusted_folder(
    const std::filesystem::path& dir, std::uint32_t mode) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return std::unexpected(fmt::format("cannot create {}: {}", dir.native(), ec.message()));
    const auto resolved = std::filesystem::canonical(dir, ec);
    if (ec)
        return std::unexpected(fmt::format("cannot resolve {}: {}", dir.native(), ec.message()));
    const uid_t self = ::geteuid();
    std::filesystem::path step;
    for (const auto& part : resolved) {
        step /= part;
        struct stat st {};
        if (::lstat(step.c_str(), &st) != 0)
            return std::unexpected(
                fmt::format("cannot inspect {}: {}", step.native(), os_error_text(errno)));
        if (!S_ISDIR(st.st_mode)) return std::unexpected(not_trusted(step, "is not a folder"));
        if (st.st_uid != self && st.st_uid != 0)
            return std::unexpected(not_trusted(step, "belongs to another user"));
        const bool last = step == resolved;
        if (last && st.st_uid != self)
            return std::unexpected(not_trusted(step, "is not a folder of this user"));
        // Someone else could rename what lies below, unless the folder is sticky.
        if (!last && (st.st_mode & 022) != 0 && (st.st_mode & S_ISVTX) == 0)
            return std::unexpected(not_trusted(step, "can be changed by other users"));
    }
    if (::chmod(resolved.c_str(), mode) != 0)
        return std::unexpected(
            fmt::format("cannot set the mode of {}: {}", resolved.native(), os_error_text(errno)));
    return resolved;
}

std::expected<std::filesystem::path, std::string> changeable_only_by(
    const std::filesystem::path& path, UserId owner) {
    std::error_code ec;
    const auto resolved = std::filesystem::canonical(path, ec);
    if (ec)
        return std::unexpected(fmt::format("cannot resolve {}: {}", path.native(), ec.message()));
    const auto steps = static_cast<std::size_t>(std::distance(resolved.begin(), resolved.end()));
    std::filesystem::path step;
    std::size_t index = 0;
    for (const auto& part : resolved) {
        step /= part;
        const bool above_own_folder = ++index + 1 < steps;
        struct stat st {};
        if (::lstat(step.c_str(), &st) != 0)
            return std::unexpected(
                fmt::format("cannot inspect {}: {}", step.native(), os_error_text(errno)));
        if (st.st_uid != 0 && st.st_uid != owner)
            return std::unexpected(fmt::format("{} belongs to uid {}", step.native(), st.st_uid));
        // A sticky folder lets others add names but not replace root's: enough above the
        // entry's own folder, whose next step is root's; not for that folder itself, where
        // another user could add a program the service looks for.
        if ((st.st_mode & 022) != 0 && !(above_own_folder && (st.st_mode & S_ISVTX) != 0))
            return std::unexpected(fmt::format("{} can be changed by other users", step.native()));
    }
    return resolved;
}

std::expected<std::filesystem::path, std::string> root_only_path(
    const std::filesystem::path& path) {
    return changeable_only_by(path, 0);
}

std::expected<void, std::string> ensure_own_folder(const std::filesystem::path& dir,
                                                   std::uint32_t mode) {
    if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST)
        return std::unexpected(
            fmt::format("cannot create {}: {}", dir.native(), os_error_text(errno)));
    UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0 || st.st_uid != ::geteuid())
        return std::unexpected(fmt::format("{} is not a folder of this user", dir.native()));
    if (::fchmod(fd.get(), mode) != 0)
        return std::unexpected(
            fmt::format("cannot set the mode of {}: {}", dir.native(), os_error_text(errno)));
    return {};
}

std::expected<void, std::string> set_folder_reader(const std::filesystem::path& dir,
                                                   std::optional<UserId> reader) {
    UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd)
        return std::unexpected(
            fmt::format("cannot open {}: {}", dir.native(), os_error_text(errno)));
    if (reader) {
        const auto acl = access_list(*reader, 07, 05);
        if (::fsetxattr(fd.get(), "system.posix_acl_access", acl.data(), acl.size(), 0) == 0)
            return {};
        const int error = errno;
        (void)::fchmod(fd.get(), 0700);
        return std::unexpected(fmt::format("cannot let uid {} read {}: {}", *reader, dir.native(),
                                           os_error_text(error)));
    }
    (void)::fremovexattr(fd.get(), "system.posix_acl_access");
    if (::fchmod(fd.get(), 0700) != 0)
        return std::unexpected(
            fmt::format("cannot set the mode of {}: {}", dir.native(), os_error_text(errno)));
    return {};
}

std::expected<void, std::string> set_aside(const std::filesystem::path& entry,
                                           const std::filesystem::path& trash) {
    const auto failed = [&entry](int error) {
        return std::unexpected(
            fmt::format("cannot set aside {}: {}", entry.native(), os_error_text(error)));
    };
    struct stat st {};
    if (::lstat(entry.c_str(), &st) != 0) {
        if (errno == ENOENT) return {};
        return failed(errno);
    }
    // One rename, whatever it holds and whoever still fills it: the tree is removed later.
    char aside[PATH_MAX];
    const auto pattern = (trash / "XXXXXX").native();
    if (pattern.size() >= sizeof aside) return failed(ENAMETOOLONG);
    std::memcpy(aside, pattern.c_str(), pattern.size() + 1);
    if (!::mkdtemp(aside)) return failed(errno);
    const auto target = std::filesystem::path(aside) / "old";
    if (::rename(entry.c_str(), target.c_str()) == 0) return {};
    if (errno != EXDEV || !S_ISDIR(st.st_mode)) return failed(errno);
    // A folder that the lower layer of an overlay holds (a root file system of a container, of a
    // live system) cannot be moved: it is emptied where it is, and removed.
    UniqueFd dir(::open(entry.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    UniqueFd hoist_to(::open(aside, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir || !hoist_to) return failed(errno);
    Hoist hoist{hoist_to.get()};
    if (auto emptied = empty_folder(dir.get(), &hoist); !emptied)
        return std::unexpected(
            fmt::format("cannot set aside {}: {}", entry.native(), emptied.error()));
    if (::rmdir(entry.c_str()) != 0) return failed(errno);
    return {};
}

std::expected<void, std::string> ensure_folder_of(const std::filesystem::path& dir,
                                                  const Identity& owner, std::uint32_t mode,
                                                  const std::filesystem::path& trash) {
    const auto failed = [&dir](std::string_view what, int error) {
        return std::unexpected(
            fmt::format("cannot {} {}: {}", what, dir.native(), os_error_text(error)));
    };
    struct stat st {};
    if (::lstat(dir.c_str(), &st) == 0 && (!S_ISDIR(st.st_mode) || st.st_uid != owner.uid))
        if (auto aside = set_aside(dir, trash); !aside) return aside;
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return failed("create", errno);
    UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return failed("open", errno);
    if (::fchown(fd.get(), owner.uid, owner.gid) != 0) return failed("hand over", errno);
    if (::fchmod(fd.get(), mode) != 0) return failed("set the mode of", errno);
    return {};
}

std::expected<void, std::string> empty_trash(const std::filesystem::path& trash) {
    UniqueFd top(::open(trash.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!top)
        return std::unexpected(
            fmt::format("cannot open {}: {}", trash.native(), os_error_text(errno)));
    // Each pass takes what a tree too deep for the last one left at the top; a tree a million
    // folders deep still ends, in passes of 64 levels.
    for (int pass = 0; pass < 1 << 16; ++pass) {
        Hoist hoist{top.get()};
        auto emptied = empty_folder(top.get(), &hoist);
        if (!emptied)
            return std::unexpected(
                fmt::format("cannot empty {}: {}", trash.native(), emptied.error()));
        if (!hoist.used) return {};
    }
    return std::unexpected(fmt::format("cannot empty {}: no end to it", trash.native()));
}

std::expected<void, std::string> runnable_by(const std::filesystem::path& path,
                                             const Identity& user) {
    const UserId uid = user.uid;
    // The execute (search) bit that applies to this user, as the system picks it.
    const auto may_execute = [&](const struct stat& st) {
        if (uid == 0) return (st.st_mode & 0111) != 0;
        if (st.st_uid == uid) return (st.st_mode & S_IXUSR) != 0;
        if (st.st_gid == user.gid || std::ranges::count(user.groups, st.st_gid) > 0)
            return (st.st_mode & S_IXGRP) != 0;
        return (st.st_mode & S_IXOTH) != 0;
    };
    std::filesystem::path step;
    for (const auto& part : path) {
        step /= part;
        struct stat st {};
        if (::stat(step.c_str(), &st) != 0)
            return std::unexpected(
                fmt::format("cannot inspect {}: {}", step.native(), os_error_text(errno)));
        const bool last = step == path;
        if ((last && !S_ISREG(st.st_mode)) || (!(last || uid == 0) && !may_execute(st)) ||
            (last && !may_execute(st)))
            return std::unexpected(fmt::format("{} cannot be run by uid {}", path.native(), uid));
    }
    return {};
}

std::expected<void, std::string> set_file_reader(const std::filesystem::path& file, UserId reader) {
    UniqueFd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd || !let_read(fd.get(), reader))
        return std::unexpected(fmt::format("cannot let uid {} read {}: {}", reader, file.native(),
                                           os_error_text(errno)));
    return {};
}

std::expected<void, std::string> ensure_private_folder(const std::filesystem::path& dir) {
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        return std::unexpected(
            fmt::format("cannot create {}: {}", dir.native(), os_error_text(errno)));
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0)
        return std::unexpected(
            fmt::format("cannot inspect {}: {}", dir.native(), os_error_text(errno)));
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0)
        return std::unexpected(
            fmt::format("{} is not a private folder of this user", dir.native()));
    return {};
}

bool append_to_file(const std::filesystem::path& file, std::string_view bytes, std::uint32_t mode,
                    std::optional<UserId> reader) {
    return write_to(file, O_APPEND | O_CREAT, bytes, mode, reader);
}

bool overwrite_in_place(const std::filesystem::path& file, std::string_view bytes) {
    return write_to(file, O_TRUNC, bytes, 0);
}

std::optional<FileTime> last_write_time(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return FileTime{st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
}

}  // namespace velka::platform
