#include "velka/platform/user_files.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <linux/capability.h>
#include <linux/magic.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "child_end.hpp"
#include "velka/platform/os_error.hpp"
#include "velka/platform/unique_fd.hpp"

namespace velka::platform {
namespace {

using Clock = std::chrono::steady_clock;

std::string in_quotes(const std::string& name) {
    return fmt::format("\"{}\"", name);
}

// How the work on a file ended, in plain values: it may run in a child that makes only system
// calls, and crosses back to the parent as bytes.
struct Outcome {
    enum Failure : int {
        kNone,
        kError,        // `error` alone
        kStepOpen,     // step `step` could not be opened: `error`
        kStepLink,     // step `step` is a symbolic link
        kStepFile,     // step `step` is not a folder
        kFileOpen,     // the file itself could not be opened: `error`
        kIdentity,     // the child could not become the reader: `error`
        kNotRegular,   // the file is not a regular file
        kKernelFiles,  // the file lies on the kernel's file system `kernel_files` names
        kOwner,        // the file belongs to `owner`, neither the reader nor root
        kTooLarge,     // the file is larger than the limit, measured or as read
        kRead,         // reading the file failed: `error`
        kWrite,        // writing the copy failed: `error`
        kNoAnswer,     // the child ended without a word
        kLate,         // the child did not answer in time and was killed
        kInterrupted,  // the caller's interruption ended the wait; the child was killed
    };
    int failure = kNone;
    int step = 0;
    int error = 0;
    UserId owner = 0;
    const char* kernel_files = nullptr;  // a literal, which crosses back unchanged
};

// The kernel's own file systems, whose files are its interfaces rather than anybody's data: what
// they show depends on who reads them (the reader's own /proc/<pid>/maps and environ are those of
// a copy of this process), and reading some of them acts. A file there is never taken, whatever
// its path, owner or mode.
struct KernelFiles {
    decltype(statfs::f_type) magic;
    const char* name;
};
constexpr KernelFiles kKernelFileSystems[] = {
    {PROC_SUPER_MAGIC, "proc"},
    {SYSFS_MAGIC, "sysfs"},
    {DEBUGFS_MAGIC, "debugfs"},
    {TRACEFS_MAGIC, "tracefs"},
    {SECURITYFS_MAGIC, "securityfs"},
    {CGROUP_SUPER_MAGIC, "cgroup"},
    {CGROUP2_SUPER_MAGIC, "cgroup2"},
    {BPF_FS_MAGIC, "bpf"},
    {PSTOREFS_MAGIC, "pstore"},
    {EFIVARFS_MAGIC, "efivarfs"},
    {0x62656570, "configfs"},
    {SELINUX_MAGIC, "selinuxfs"},
    {SMACK_MAGIC, "smackfs"},
    {BINFMTFS_MAGIC, "binfmt_misc"},
    {NSFS_MAGIC, "nsfs"},
    {DEVPTS_SUPER_MAGIC, "devpts"},
    {RDTGROUP_SUPER_MAGIC, "resctrl"},
    // Not named by every kernel's headers.
    {0x65735543, "fusectl"},
    {0x19800202, "mqueue"},
    {0x67596969, "rpc_pipefs"},
    {0x6e667364, "nfsd"},
};

// Opens the file step by step, refusing any symbolic link on the way. Only system calls: it also
// runs in a child between fork and exit. Answers the descriptor, or -1 with `outcome` saying why.
int walk_without_links(const std::vector<const char*>& steps, Outcome& outcome) {
    int dir = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) {
        outcome = {Outcome::kError, 0, errno};
        return -1;
    }
    for (std::size_t i = 0; i + 1 < steps.size(); ++i) {
        const int next = ::openat(dir, steps[i], O_PATH | O_NOFOLLOW | O_CLOEXEC);
        const int opened = errno;
        ::close(dir);
        if (next < 0) {
            outcome = {Outcome::kStepOpen, static_cast<int>(i), opened};
            return -1;
        }
        struct stat st {};
        if (::fstat(next, &st) != 0) {
            outcome = {Outcome::kError, 0, errno};
            ::close(next);
            return -1;
        }
        if (!S_ISDIR(st.st_mode)) {
            outcome = {S_ISLNK(st.st_mode) ? Outcome::kStepLink : Outcome::kStepFile,
                       static_cast<int>(i), 0};
            ::close(next);
            return -1;
        }
        dir = next;
    }
    // Non-blocking, so that a FIFO cannot hold the open; it is refused after.
    const int file =
        ::openat(dir, steps.back(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    const int opened = errno;
    ::close(dir);
    if (file < 0) outcome = {Outcome::kFileOpen, 0, opened};
    return file;
}

// Whether the open file may be copied: a regular file of `owner` or of root on an ordinary file
// system, at most `max_bytes` long. Only system calls.
bool may_copy(int file, UserId owner, std::size_t max_bytes, Outcome& outcome) {
    struct stat st {};
    struct statfs fs {};
    if (::fstat(file, &st) != 0 || ::fstatfs(file, &fs) != 0) {
        outcome = {Outcome::kError, 0, errno};
        return false;
    }
    for (const auto& kernel : kKernelFileSystems)
        if (fs.f_type == kernel.magic) {
            outcome = {Outcome::kKernelFiles, 0, 0, 0, kernel.name};
            return false;
        }
    if (!S_ISREG(st.st_mode))
        outcome = {Outcome::kNotRegular};
    else if (st.st_uid != owner && st.st_uid != 0)
        outcome = {Outcome::kOwner, 0, 0, st.st_uid};
    else if (static_cast<std::uintmax_t>(st.st_size) > max_bytes)
        outcome = {Outcome::kTooLarge};
    return outcome.failure == Outcome::kNone;
}

bool write_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// Copies `file` into `target` as far as `max_bytes`. Only system calls.
void copy_into(int file, int target, std::size_t max_bytes, Outcome& outcome) {
    std::size_t copied = 0;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(file, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            outcome = {Outcome::kRead, 0, errno};
            return;
        }
        if (n == 0) return;
        // The file may grow after it was measured; the limit holds for what is read.
        copied += static_cast<std::size_t>(n);
        if (copied > max_bytes) {
            outcome = {Outcome::kTooLarge};
            return;
        }
        if (!write_all(target, buf, static_cast<std::size_t>(n))) {
            outcome = {Outcome::kWrite, 0, errno};
            return;
        }
    }
}

// Only system calls (it runs in the child). The kernel drops every capability when all three uids
// leave root; checked all the same, since a process that kept them must not read for the user.
bool become(const Identity& reader) {
    if (::syscall(SYS_setgroups, reader.groups.size(), reader.groups.data()) != 0 ||
        ::syscall(SYS_setresgid, reader.gid, reader.gid, reader.gid) != 0 ||
        ::syscall(SYS_setresuid, reader.uid, reader.uid, reader.uid) != 0)
        return false;
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct caps[_LINUX_CAPABILITY_U32S_3] = {};
    if (::syscall(SYS_capget, &header, caps) != 0) return false;
    for (const auto& c : caps) {
        if (c.effective != 0 || c.permitted != 0) {
            errno = EPERM;
            return false;
        }
    }
    return true;
}

// What the child does, made ready before the fork: the parent has threads, so the child may not
// allocate or take locks.
struct ChildWork {
    std::vector<const char*> steps;
    // Whom the child becomes; none: it keeps this process's identity.
    std::optional<Identity> reader;
    UserId owner = 0;  // whose files (besides root's) may be copied
    std::size_t max_bytes = 0;
    int target = -1;  // the copy goes here
    int open_max = 1024;
};

// Closes every descriptor but `keep` and `also`. Only system calls.
void close_all_but(int keep, int also, int open_max) {
    const int low = std::min(keep, also);
    const int high = std::max(keep, also);
    const auto close_between = [open_max](int from, int to) {  // both inclusive
        if (from > to) return;
        if (::close_range(static_cast<unsigned>(from), static_cast<unsigned>(to), 0) != 0)
            for (int fd = from; fd <= std::min(to, open_max - 1); ++fd) ::close(fd);
    };
    close_between(0, low - 1);
    close_between(low + 1, high - 1);
    if (::close_range(static_cast<unsigned>(high) + 1, ~0U, 0) != 0)
        close_between(high + 1, open_max - 1);
}

// The rest of the child: closes every inherited descriptor but `channel` and the target, becomes
// the reader, opens, checks and copies, and sends the outcome back. The file is closed before the
// answer, so that the answer means the child's work with the file is done; nothing the child
// opened is ever handed to this process, which reads only the copy. Only system calls.
[[noreturn]] void work_as_child(int channel, const ChildWork& work) {
    close_all_but(channel, work.target, work.open_max);
    Outcome outcome;
    int file = -1;
    if (work.reader && !become(*work.reader))
        outcome = {Outcome::kIdentity, 0, errno};
    else
        file = walk_without_links(work.steps, outcome);
    if (file >= 0 && may_copy(file, work.owner, work.max_bytes, outcome))
        copy_into(file, work.target, work.max_bytes, outcome);
    if (file >= 0) ::close(file);
    while (::send(channel, &outcome, sizeof outcome, MSG_NOSIGNAL) < 0 && errno == EINTR) {
    }
    ::_exit(0);
}

// Waits until `fd` can be read, or the deadline or the interruption ends the wait. The user can
// stop the child or hang its work: the caller never waits on them past its bounds.
int wait_readable(int fd, Clock::time_point deadline, const Interruption* stop) {
    const bool stop_fd = stop && stop->wait_fd() >= 0;
    for (;;) {
        if (stop && stop->raised()) return Outcome::kInterrupted;
        const auto left = deadline - Clock::now();
        if (left <= Clock::duration::zero()) return Outcome::kLate;
        auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
        // Without a descriptor the interruption is asked in short steps.
        if (stop && !stop_fd) ms = std::min<long long>(ms, 50);
        pollfd fds[2] = {{fd, POLLIN, 0}, {stop_fd ? stop->wait_fd() : -1, POLLIN, 0}};
        const int rc =
            ::poll(fds, stop_fd ? 2 : 1, static_cast<int>(std::min<long long>(ms, 60'000)));
        if (rc < 0 && errno != EINTR) return Outcome::kNone;  // the receive reports it
        if (rc > 0 && fds[0].revents != 0) return Outcome::kNone;
    }
}

// Does the work in a short-lived child, so that root's other powers (reading another process's
// memory maps, say) never act for the user, and so that whatever the user makes hang (a stop, a
// FUSE folder of theirs answering slowly or never) hangs the child, which can be killed, and never
// a thread of this process. The whole work is bounded by `bounds`; `outcome` says how it ended.
void work_in_child(const ChildWork& work, const ReadBounds& bounds, Outcome& outcome) {
    const auto deadline = Clock::now() + bounds.answer_within;
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) {
        outcome = {Outcome::kError, 0, errno};
        return;
    }
    UniqueFd ours(ends[0]);
    UniqueFd theirs(ends[1]);
    const pid_t pid = ::fork();
    if (pid < 0) {
        outcome = {Outcome::kError, 0, errno};
        return;
    }
    if (pid == 0) work_as_child(theirs.get(), work);
    // Before anything can reap the child, so that the pid cannot name another process.
    UniqueFd ended(open_pidfd(pid));
    theirs.reset();

    if (const int cut = wait_readable(ours.get(), deadline, bounds.interruption);
        cut != Outcome::kNone) {
        // A child whose request a user's FUSE folder holds ends only when that request does.
        kill_and_reap_later(pid, std::move(ended));
        outcome = {cut};
        return;
    }
    outcome = {Outcome::kNoAnswer};
    Outcome answer;
    ssize_t n;
    do {
        n = ::recv(ours.get(), &answer, sizeof answer, MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    // Having answered, the child only exits; one the user stops meanwhile is not waited for past
    // the bounds.
    pid_t reaped = 0;
    if (!ended || wait_readable(ended.get(), deadline, bounds.interruption) == Outcome::kNone)
        while ((reaped = ::waitpid(pid, nullptr, WNOHANG)) < 0 && errno == EINTR) {
        }
    if (reaped == 0) kill_and_reap_later(pid, std::move(ended));
    if (n == static_cast<ssize_t>(sizeof answer)) outcome = answer;
}

std::string describe(const Outcome& outcome, const std::vector<std::string>& steps, UserId reader,
                     std::size_t max_bytes, const ReadBounds& bounds) {
    const auto step = [&] {
        return outcome.step >= 0 && static_cast<std::size_t>(outcome.step) < steps.size()
                   ? in_quotes(steps[static_cast<std::size_t>(outcome.step)])
                   : std::string("?");
    };
    switch (outcome.failure) {
        case Outcome::kStepOpen:
            return fmt::format("{}: {}", step(), os_error_text(outcome.error));
        case Outcome::kStepLink:
            return fmt::format("a symbolic link on the way ({})", step());
        case Outcome::kStepFile:
            return fmt::format("{} is not a folder", step());
        case Outcome::kFileOpen:
            if (outcome.error == ELOOP) return "a symbolic link";
            return os_error_text(outcome.error);
        case Outcome::kIdentity:
            return fmt::format("cannot read with the rights of uid {}: {}", reader,
                               os_error_text(outcome.error));
        case Outcome::kNotRegular:
            return "not a regular file";
        case Outcome::kKernelFiles:
            return fmt::format("a file of the kernel's own (\"{}\" file system)",
                               outcome.kernel_files ? outcome.kernel_files : "?");
        case Outcome::kOwner:
            return fmt::format("owned by another user (uid {})", outcome.owner);
        case Outcome::kTooLarge:
            return fmt::format("larger than {} bytes", max_bytes);
        case Outcome::kWrite:
            return fmt::format("cannot copy: {}", os_error_text(outcome.error));
        case Outcome::kNoAnswer:
            return "the reader ended without an answer";
        case Outcome::kLate:
            return fmt::format("the reader gave no answer within {} ms",
                               bounds.answer_within.count());
        case Outcome::kInterrupted:
            return "interrupted";
        default:
            return os_error_text(outcome.error);
    }
}

UserFileError refused(std::string message) {
    return {UserFileError::Kind::Refused, std::move(message)};
}

UserFileError error_of(const Outcome& outcome, const std::vector<std::string>& steps, UserId reader,
                       std::size_t max_bytes, const ReadBounds& bounds) {
    const auto kind = outcome.failure == Outcome::kLate          ? UserFileError::Kind::NoAnswer
                      : outcome.failure == Outcome::kInterrupted ? UserFileError::Kind::Interrupted
                                                                 : UserFileError::Kind::Refused;
    return {kind, describe(outcome, steps, reader, max_bytes, bounds)};
}

// The steps of an absolute path without "..", or why it is refused.
std::expected<std::vector<std::string>, UserFileError> steps_of(
    const std::filesystem::path& source) {
    if (!source.is_absolute()) return std::unexpected(refused("not an absolute path"));
    std::vector<std::string> steps;
    for (const auto& part : source.relative_path()) {
        if (part == "..") return std::unexpected(refused("\"..\" on the way"));
        if (!part.empty() && part != ".") steps.push_back(part.string());
    }
    if (steps.empty()) return std::unexpected(refused("not a regular file"));
    return steps;
}

// The work for `steps` as `reader` reads: as this process's own user when there is none or it is
// this process's.
ChildWork work_for(const std::vector<std::string>& steps, const std::optional<Identity>& reader,
                   std::size_t max_bytes) {
    ChildWork work;
    for (const auto& s : steps) work.steps.push_back(s.c_str());
    if (reader && reader->uid != ::geteuid()) work.reader = reader;
    work.owner = work.reader ? reader->uid : ::geteuid();
    work.max_bytes = max_bytes;
    const long open_max = ::sysconf(_SC_OPEN_MAX);
    work.open_max = open_max > 0 ? static_cast<int>(std::min(open_max, 1L << 20)) : 1024;
    return work;
}

}  // namespace

std::expected<std::size_t, UserFileError> copy_user_file(const std::filesystem::path& source,
                                                         const std::optional<Identity>& reader,
                                                         const std::filesystem::path& target,
                                                         std::size_t max_bytes,
                                                         const ReadBounds& bounds) {
    const auto steps = steps_of(source);
    if (!steps) return std::unexpected(steps.error());
    UniqueFd out(
        ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out) return std::unexpected(refused(fmt::format("cannot copy: {}", os_error_text(errno))));
    auto work = work_for(*steps, reader, max_bytes);
    work.target = out.get();
    Outcome outcome;
    work_in_child(work, bounds, outcome);
    struct stat st {};
    if (outcome.failure == Outcome::kNone && ::fstat(out.get(), &st) != 0)
        outcome = {Outcome::kWrite, 0, errno};
    if (outcome.failure != Outcome::kNone) {
        ::unlink(target.c_str());
        return std::unexpected(error_of(outcome, *steps, work.owner, max_bytes, bounds));
    }
    return static_cast<std::size_t>(st.st_size);
}

}  // namespace velka::platform
