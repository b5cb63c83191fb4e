#include "contained_child.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <linux/capability.h>
#include <linux/keyctl.h>
#include <linux/sched.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <system_error>

#include "velka/platform/os_error.hpp"

namespace velka::platform {
namespace {

// The steps of entering a containment, as the child reports a failure.
enum Step : int {
    kPidNamespace = 1,
    kIpcNamespace,
    kNamespace,
    kHiddenDir,
    kPrivateTmpStep,
    kPrivateRunStep,
    kTunDevice,
    kWritableDir,
    kProc,
    kReadOnly,
    kCoreLimit,
    kIdentity,
    kKeyring,
    kCapabilities,
    kNoNewPrivileges,
};

int capability_number(Capability c) {
    switch (c) {
        case Capability::NetAdmin:
            return CAP_NET_ADMIN;
        case Capability::NetRaw:
            return CAP_NET_RAW;
        case Capability::NetBindService:
            return CAP_NET_BIND_SERVICE;
    }
    return -1;
}

bool lies_in(const std::filesystem::path& path, const std::filesystem::path& folder) {
    const auto rel = path.lexically_normal().lexically_relative(folder);
    return !rel.empty() && *rel.begin() != "..";
}

// With links resolved as far as the path exists: a link into /tmp hides its target too.
bool hidden_by(const std::filesystem::path& path, std::string_view private_folder) {
    std::error_code ec;
    const auto resolved = std::filesystem::weakly_canonical(path, ec);
    return lies_in(path, private_folder) || (!ec && lies_in(resolved, private_folder));
}

// A /proc of this process's PID namespace, detached, read-only, that shows each process only to
// those who may trace it (hidepid=invisible): the child's user sees that user's own processes and
// none of root's or another user's.
std::expected<UniqueFd, std::string> user_proc() {
    UniqueFd context(::fsopen("proc", FSOPEN_CLOEXEC));
    if (!context ||
        ::fsconfig(context.get(), FSCONFIG_SET_STRING, "hidepid", "invisible", 0) != 0 ||
        ::fsconfig(context.get(), FSCONFIG_CMD_CREATE, nullptr, nullptr, 0) != 0)
        return std::unexpected(os_error_text(errno));
    UniqueFd mount(
        ::fsmount(context.get(), FSMOUNT_CLOEXEC,
                  MOUNT_ATTR_RDONLY | MOUNT_ATTR_NOSUID | MOUNT_ATTR_NODEV | MOUNT_ATTR_NOEXEC));
    if (!mount) return std::unexpected(os_error_text(errno));
    return mount;
}

}  // namespace

std::expected<ContainedChild, std::string> ContainedChild::prepare(const Containment& contain,
                                                                   const SpawnOptions& options) {
    const auto refuse = [](std::string_view why) {
        return std::unexpected(fmt::format("containment: {}", why));
    };
    if (::geteuid() != 0) return refuse("only root can contain a child");
    if (contain.user.uid == 0) return refuse("the child must not run as root");
    if (options.argv.empty() || !options.argv[0].starts_with('/'))
        return refuse("the program must be named by an absolute path");
    if (!contain.writable_dir.empty() && !contain.writable_dir.is_absolute())
        return refuse("the writable folder must be an absolute path");
    // The folder that holds it must be root's alone on the machine: whatever the child makes of
    // its own folder (opened to all, a set-user-ID program in it), nobody else reaches it.
    auto writable = contain.writable_dir.lexically_normal();
    if (writable.has_relative_path() && writable.filename().empty())
        writable = writable.parent_path();
    const auto passage = writable.parent_path();
    if (!contain.writable_dir.empty()) {
        struct stat st {};
        if (!writable.has_relative_path() || ::lstat(passage.c_str(), &st) != 0 ||
            !S_ISDIR(st.st_mode) || st.st_uid != 0 || (st.st_mode & 077) != 0)
            return refuse(
                fmt::format("{}, the folder of its writable folder, must be a folder that "
                            "only root may enter",
                            passage.string()));
    }
    std::vector<std::filesystem::path> seen = {options.working_dir, contain.writable_dir};
    for (const auto& arg : options.argv)
        if (arg.starts_with('/')) seen.emplace_back(arg);
    // Resolved: a mount covers the folder a link leads to.
    std::vector<std::string> hidden;
    for (const auto& dir : contain.hidden_dirs) {
        if (!dir.is_absolute()) return refuse("a hidden folder must be an absolute path");
        std::error_code ec;
        const auto resolved = std::filesystem::weakly_canonical(dir, ec);
        hidden.push_back((ec ? dir : resolved).lexically_normal().string());
    }
    std::vector<std::string_view> private_folders = {kPrivateTmp};
    if (contain.private_run) private_folders.push_back(kPrivateRun);
    private_folders.insert(private_folders.end(), hidden.begin(), hidden.end());
    for (const auto& path : seen) {
        for (const auto folder : private_folders)
            if (!path.empty() && hidden_by(path, folder))
                return refuse(fmt::format("{} lies in {}, which the child sees as an empty folder",
                                          path.string(), folder));
        if (!path.empty() && !contain.writable_dir.empty() && hidden_by(path, passage.string()) &&
            !hidden_by(path, writable.string()))
            return refuse(fmt::format("{} lies in {}, which the child sees holding {} alone",
                                      path.string(), passage.string(), writable.string()));
    }

    ContainedChild child;
    if (!contain.writable_dir.empty()) {
        child.writable_dir_ = writable.string();
        child.passage_ = passage.string();
    }
    child.user_ = contain.user;
    for (const auto c : contain.capabilities) {
        const int number = capability_number(c);
        child.capabilities_.push_back(number);
        child.capability_mask_ |= std::uint64_t{1} << number;
    }
    // Without TUN support on the machine there is no device to give.
    std::error_code ec;
    child.tun_device_ = contain.tun_device && std::filesystem::is_directory("/dev/net", ec);
    child.private_run_ = contain.private_run;
    child.hidden_dirs_ = std::move(hidden);
    auto proc = user_proc();
    if (!proc) return refuse(fmt::format("cannot make its /proc: {}", proc.error()));
    child.proc_ = std::move(*proc);
    return child;
}

std::expected<pid_t, std::string> ContainedChild::fork() const {
    // The first process of a new PID namespace: when it ends, the kernel ends every process of
    // the namespace before its parent is told, whatever session or group they made their own.
    clone_args args{};
    args.flags = CLONE_NEWPID;
    args.exit_signal = SIGCHLD;
    long pid = ::syscall(SYS_clone3, &args, sizeof args);
    // System-call filters written before clone3 answer it so, expecting the older call.
    if (pid < 0 && errno == ENOSYS)
        pid = ::syscall(SYS_clone, CLONE_NEWPID | SIGCHLD, nullptr, nullptr, nullptr, nullptr);
    if (pid < 0) return std::unexpected(failure(kPidNamespace, errno));
    return static_cast<pid_t>(pid);
}

int ContainedChild::enter() const noexcept {
    // System V objects and POSIX message queues of its own, which end with it: nothing it leaves
    // there reaches a later child given the same user.
    if (::unshare(CLONE_NEWIPC) != 0) return kIpcNamespace;
    // Mounts made from here on are seen by this child alone.
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return kNamespace;
    // Before the private folders, which cover any hidden folder inside them.
    for (const auto& dir : hidden_dirs_)
        if (::mount("tmpfs", dir.c_str(), "tmpfs", MS_RDONLY | MS_NOSUID | MS_NODEV | MS_NOEXEC,
                    "mode=0755,size=4k") != 0)
            return kHiddenDir;
    if (::mount("tmpfs", "/tmp", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777,size=64m") != 0)
        return kPrivateTmpStep;
    if (private_run_ &&
        ::mount("tmpfs", "/run", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777,size=4m") != 0)
        return kPrivateRunStep;
    // Root's still: a node of its own that the user may open, on a small folder over /dev/net.
    if (tun_device_ &&
        (::mount("tmpfs", "/dev/net", "tmpfs", MS_NOSUID | MS_NOEXEC, "mode=0755,size=4k") != 0 ||
         ::mknod("/dev/net/tun", S_IFCHR | 0600, makedev(10, 200)) != 0 ||
         ::chown("/dev/net/tun", user_.uid, user_.gid) != 0))
        return kTunDevice;
    // A mount of its own, so that it can stay writable when everything else is made read-only,
    // reached through an empty passage in place of the folder that holds it, which only root may
    // enter on the machine. Nothing in it acts as set-user-ID or as a device.
    if (!writable_dir_.empty()) {
        const int tree =
            ::open_tree(AT_FDCWD, writable_dir_.c_str(), OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC);
        if (tree < 0) return kWritableDir;
        const bool placed =
            ::mount("tmpfs", passage_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC,
                    "mode=0755,size=4k") == 0 &&
            ::mkdir(writable_dir_.c_str(), 0700) == 0 &&
            ::move_mount(tree, "", AT_FDCWD, writable_dir_.c_str(), MOVE_MOUNT_F_EMPTY_PATH) == 0;
        const int error = errno;
        ::close(tree);
        errno = error;
        if (!placed) return kWritableDir;
        mount_attr plain{};
        plain.attr_set = MOUNT_ATTR_NOSUID | MOUNT_ATTR_NODEV;
        if (::mount_setattr(AT_FDCWD, writable_dir_.c_str(), 0, &plain, sizeof plain) != 0)
            return kWritableDir;
    }
    if (::move_mount(proc_.get(), "", AT_FDCWD, "/proc", MOVE_MOUNT_F_EMPTY_PATH) != 0)
        return kProc;
    mount_attr read_only{};
    read_only.attr_set = MOUNT_ATTR_RDONLY;
    if (::mount_setattr(AT_FDCWD, "/", AT_RECURSIVE, &read_only, sizeof read_only) != 0)
        return kReadOnly;
    mount_attr writable{};
    writable.attr_clr = MOUNT_ATTR_RDONLY;
    if (::mount_setattr(AT_FDCWD, "/tmp", 0, &writable, sizeof writable) != 0)
        return kPrivateTmpStep;
    if (private_run_ && ::mount_setattr(AT_FDCWD, "/run", 0, &writable, sizeof writable) != 0)
        return kPrivateRunStep;
    if (!writable_dir_.empty() &&
        ::mount_setattr(AT_FDCWD, writable_dir_.c_str(), 0, &writable, sizeof writable) != 0)
        return kWritableDir;

    // A core would hold the tunnel's keys; without CAP_SYS_RESOURCE nobody raises a hard limit.
    const rlimit no_core{0, 0};
    if (::setrlimit(RLIMIT_CORE, &no_core) != 0) return kCoreLimit;

    // Capabilities beyond the kept ones go from the bounding set while this is still root, so
    // that nothing the child starts can ever regain them.
    for (int cap = 0; ::prctl(PR_CAPBSET_READ, cap, 0, 0, 0) >= 0; ++cap)
        if ((capability_mask_ & (std::uint64_t{1} << cap)) == 0 &&
            ::prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0)
            return kCapabilities;
    // The raw calls change this thread alone, which after a fork is the whole child.
    if (::syscall(SYS_setgroups, user_.groups.size(), user_.groups.data()) != 0 ||
        ::syscall(SYS_setresgid, user_.gid, user_.gid, user_.gid) != 0 ||
        ::prctl(PR_SET_KEEPCAPS, 1, 0, 0, 0) != 0 ||
        ::syscall(SYS_setresuid, user_.uid, user_.uid, user_.uid) != 0)
        return kIdentity;
    // A session keyring of its own, its user's: the one it would keep is the service's, where it
    // could leave keys for a later child. A kernel without keys keeps none.
    if (::syscall(SYS_keyctl, KEYCTL_JOIN_SESSION_KEYRING, nullptr) < 0 && errno != ENOSYS)
        return kKeyring;
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    for (int i = 0; i < 2; ++i) {
        const auto word = static_cast<std::uint32_t>(capability_mask_ >> (32 * i));
        data[i].effective = word;
        data[i].permitted = word;
        data[i].inheritable = word;
    }
    if (::syscall(SYS_capset, &header, data) != 0) return kCapabilities;
    for (const int cap : capabilities_)
        if (::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_RAISE, cap, 0, 0) != 0) return kCapabilities;
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return kNoNewPrivileges;
    return 0;
}

namespace {

std::string step_text(int step, const std::string& writable_dir,
                      const std::vector<std::string>& hidden, const Identity& user) {
    switch (step) {
        case kPidNamespace:
            return "cannot make a PID namespace";
        case kIpcNamespace:
            return "cannot make an IPC namespace";
        case kNamespace:
            return "cannot make a mount namespace";
        case kHiddenDir:
            return fmt::format("cannot hide {}", fmt::join(hidden, ", "));
        case kPrivateTmpStep:
            return fmt::format("cannot mount a private {}", kPrivateTmp);
        case kPrivateRunStep:
            return fmt::format("cannot mount a private {}", kPrivateRun);
        case kTunDevice:
            return "cannot provide /dev/net/tun";
        case kWritableDir:
            return fmt::format("cannot keep {} writable", writable_dir);
        case kProc:
            return "cannot mount its /proc";
        case kReadOnly:
            return "cannot make the file system read-only";
        case kCoreLimit:
            return "cannot forbid core dumps";
        case kIdentity:
            return fmt::format("cannot become uid {} (gid {})", user.uid, user.gid);
        case kKeyring:
            return "cannot give it a keyring of its own";
        case kCapabilities:
            return "cannot limit the capabilities";
        case kNoNewPrivileges:
            return "cannot forbid new privileges";
        default:
            return "cannot start";
    }
}

}  // namespace

std::string ContainedChild::failure(int step, int error) const {
    return fmt::format("containment: {}: {}", step_text(step, writable_dir_, hidden_dirs_, user_),
                       os_error_text(error));
}

}  // namespace velka::platform
