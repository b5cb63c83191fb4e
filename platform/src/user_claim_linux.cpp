#include "velka/platform/user_claim.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <grp.h>
#include <linux/keyctl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <map>
#include <optional>
#include <string_view>
#include <vector>

#include "velka/platform/files.hpp"
#include "velka/platform/os_error.hpp"

namespace velka::platform {
namespace {

// Every user and group id some running process has, with one such process each.
struct IdsInUse {
    std::map<UserId, long> uids;
    std::map<GroupId, long> gids;
};

void take_ids(std::string_view values, long pid, std::map<std::uint32_t, long>& into) {
    while (!values.empty()) {
        const auto start = values.find_first_not_of(" \t");
        if (start == std::string_view::npos) return;
        values.remove_prefix(start);
        std::uint32_t id = 0;
        const auto [end, error] = std::from_chars(values.data(), values.data() + values.size(), id);
        if (error != std::errc()) return;
        into.emplace(id, pid);
        values.remove_prefix(static_cast<std::size_t>(end - values.data()));
    }
}

// The ids in the status file `status` (of `proc`) lists, taken as process `pid`'s.
void take_status(int proc, const std::string& status, long pid, IdsInUse& used) {
    // A process or thread that ended meanwhile holds nothing.
    UniqueFd file(::openat(proc, status.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file) return;
    std::string text(8192, '\0');
    const ssize_t n = ::read(file.get(), text.data(), text.size());
    if (n <= 0) return;
    text.resize(static_cast<std::size_t>(n));
    std::string_view rest = text;
    while (!rest.empty()) {
        const auto line = rest.substr(0, rest.find('\n'));
        rest.remove_prefix(std::min(rest.size(), line.size() + 1));
        // Real, effective, saved and file-system ids, then the supplementary groups.
        if (line.starts_with("Uid:"))
            take_ids(line.substr(4), pid, used.uids);
        else if (line.starts_with("Gid:"))
            take_ids(line.substr(4), pid, used.gids);
        else if (line.starts_with("Groups:"))
            take_ids(line.substr(7), pid, used.gids);
    }
}

// Visits the numbered entries of the folder open at `dir` (processes, or a process's threads);
// false when it cannot be listed.
template <class Visit>
bool for_each_number(int dir, Visit visit) {
    const int listing = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listing < 0) return false;
    DIR* entries = ::fdopendir(listing);
    if (!entries) {
        ::close(listing);
        return false;
    }
    while (const dirent* entry = ::readdir(entries)) {
        const std::string_view name = entry->d_name;
        long number = 0;
        if (std::from_chars(name.data(), name.data() + name.size(), number).ptr ==
            name.data() + name.size())
            visit(std::string(name), number);
    }
    ::closedir(entries);
    return true;
}

// Read through a /proc of its own, mounted without `hidepid`: the one this process sees may hide
// other users' processes (systemd's ProtectProc), and those are the ones that matter here. Every
// thread counts: each has ids of its own, and a process may give one thread another uid than its
// first thread's, which its own status shows.
std::expected<IdsInUse, std::string> ids_in_use() {
    const auto failed = [](std::string_view what) {
        return std::unexpected(fmt::format("cannot {}: {}", what, os_error_text(errno)));
    };
    UniqueFd context(::fsopen("proc", FSOPEN_CLOEXEC));
    if (!context || ::fsconfig(context.get(), FSCONFIG_CMD_CREATE, nullptr, nullptr, 0) != 0)
        return failed("make a /proc that shows every process");
    UniqueFd proc(
        ::fsmount(context.get(), FSMOUNT_CLOEXEC,
                  MOUNT_ATTR_RDONLY | MOUNT_ATTR_NOSUID | MOUNT_ATTR_NODEV | MOUNT_ATTR_NOEXEC));
    if (!proc) return failed("make a /proc that shows every process");
    IdsInUse used;
    const bool listed = for_each_number(proc.get(), [&](const std::string& name, long pid) {
        UniqueFd threads(::openat(proc.get(), fmt::format("{}/task", name).c_str(),
                                  O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        const bool each =
            threads && for_each_number(threads.get(), [&](const std::string& thread, long) {
                take_status(threads.get(), fmt::format("{}/status", thread), pid, used);
            });
        // Its first thread's, at least (it ended meanwhile, or its threads were not listed).
        if (!each) take_status(proc.get(), fmt::format("{}/status", name), pid, used);
    });
    if (!listed) return failed("list the processes");
    return used;
}

bool user_database_names(UserId uid) {
    std::vector<char> buf(16384);
    passwd pw{};
    passwd* found = nullptr;
    return ::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == 0 && found;
}

bool group_database_names(GroupId gid) {
    std::vector<char> buf(16384);
    group gr{};
    group* found = nullptr;
    return ::getgrgid_r(gid, &gr, buf.data(), buf.size(), &found) == 0 && found;
}

// Why `candidate` is shared with something else, or nothing.
std::optional<std::string> shared_by(const UserCandidate& candidate, const IdsInUse& used) {
    const auto& user = candidate.user;
    if (const auto it = used.uids.find(user.uid); it != used.uids.end())
        return fmt::format("uid {} is used by process {}", user.uid, it->second);
    if (const auto it = used.gids.find(user.gid); it != used.gids.end())
        return fmt::format("gid {} is used by process {}", user.gid, it->second);
    if (candidate.registered) return std::nullopt;
    if (user_database_names(user.uid))
        return fmt::format("uid {} is named in the user database", user.uid);
    if (group_database_names(user.gid))
        return fmt::format("gid {} is named in the group database", user.gid);
    return std::nullopt;
}

// The claim's lock, taken at once or not at all; none when another claimant holds it.
std::expected<UniqueFd, std::string> lock_of(const std::filesystem::path& claims_dir, UserId uid) {
    const auto file = claims_dir / std::to_string(uid);
    UniqueFd fd(::open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) return std::unexpected(fmt::format("{}: {}", file.native(), os_error_text(errno)));
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) return UniqueFd();
        return std::unexpected(fmt::format("{}: {}", file.native(), os_error_text(errno)));
    }
    // A file removed while it was opened would be locked by nobody else: only the one at the
    // name counts.
    struct stat held {
    }, named{};
    if (::fstat(fd.get(), &held) != 0 || ::lstat(file.c_str(), &named) != 0 ||
        held.st_ino != named.st_ino || held.st_dev != named.st_dev)
        return UniqueFd();
    return fd;
}

// Empties what the kernel keeps for the uid beyond the life of its processes, so that a process
// of that uid before (a sing-box of another user's tunnel) can hand nothing on through it: its
// user and user session keyrings, and its persistent keyring where the kernel has them. In a
// short-lived child that has become the user, since only a process of that uid can name them.
std::expected<void, std::string> clear_keyrings(const Identity& user) {
    const pid_t pid = ::fork();
    if (pid < 0)
        return std::unexpected(
            fmt::format("cannot clear the keyrings of uid {}: {}", user.uid, os_error_text(errno)));
    if (pid == 0) {
        // Only system calls: this process has threads.
        if (::syscall(SYS_setgroups, 0, nullptr) != 0 ||
            ::syscall(SYS_setresgid, user.gid, user.gid, user.gid) != 0 ||
            ::syscall(SYS_setresuid, user.uid, user.uid, user.uid) != 0)
            ::_exit(errno);
        for (const long keyring : {KEY_SPEC_USER_KEYRING, KEY_SPEC_USER_SESSION_KEYRING})
            if (::syscall(SYS_keyctl, KEYCTL_CLEAR, keyring) != 0)
                ::_exit(errno == ENOSYS ? 0 : errno);  // a kernel without keys keeps none
        const long persistent =
            ::syscall(SYS_keyctl, KEYCTL_GET_PERSISTENT, -1, KEY_SPEC_PROCESS_KEYRING);
        if (persistent < 0) ::_exit(errno == EOPNOTSUPP ? 0 : errno);
        ::_exit(::syscall(SYS_keyctl, KEYCTL_CLEAR, persistent) == 0 ? 0 : errno);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
    return std::unexpected(
        fmt::format("cannot clear the keyrings of uid {}: {}", user.uid,
                    WIFEXITED(status) ? os_error_text(WEXITSTATUS(status)) : "the child died"));
}

}  // namespace

std::expected<void, std::string> UserClaim::check() const {
    auto used = ids_in_use();
    if (!used) return std::unexpected(used.error());
    if (auto shared = shared_by(candidate_, *used)) return std::unexpected(*shared);
    return {};
}

std::expected<UserClaim, std::string> claim_user(const std::filesystem::path& claims_dir,
                                                 std::span<const UserCandidate> candidates) {
    // The folder above may be the one of a socket that others must reach: it is not narrowed.
    std::error_code ec;
    if (!std::filesystem::exists(claims_dir.parent_path(), ec) &&
        std::filesystem::create_directories(claims_dir.parent_path(), ec))
        std::filesystem::permissions(claims_dir.parent_path(), std::filesystem::perms(0755), ec);
    auto folder = ensure_trusted_folder(claims_dir, 0700);
    if (!folder) return std::unexpected(folder.error());
    auto used = ids_in_use();
    if (!used) return std::unexpected(used.error());
    for (const auto& candidate : candidates) {
        if (candidate.user.uid == 0 || shared_by(candidate, *used)) continue;
        auto lock = lock_of(*folder, candidate.user.uid);
        if (!lock) return std::unexpected(lock.error());
        if (!*lock) continue;
        // Whatever the last process of this uid left in its keyrings is gone before the claim
        // is used; its other leftovers are kept in namespaces of the containment that end with
        // it.
        if (auto cleared = clear_keyrings(candidate.user); !cleared)
            return std::unexpected(cleared.error());
        return UserClaim(std::move(*lock), candidate);
    }
    return std::unexpected(
        fmt::format("none of {} user ids is free: each is claimed, named in the user or group "
                    "database, or used by a running process",
                    candidates.size()));
}

}  // namespace velka::platform
