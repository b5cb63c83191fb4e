#include "velka/platform/user_files.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <grp.h>
#include <linux/capability.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <system_error>
#include <thread>

#include "velka/platform/os_error.hpp"
#include "velka/platform/unique_fd.hpp"

namespace velka::platform {
namespace {

constexpr GroupId kNoGroup = 65534;

std::string in_quotes(const std::string& name) {
    return fmt::format("\"{}\"", name);
}

// How a walk ended, in plain values: it may run in a child that makes only system calls, and
// crosses back to the parent as bytes.
struct Walk {
    enum Failure : int {
        kNone,
        kError,        // `error` alone
        kStepOpen,     // step `step` could not be opened: `error`
        kStepLink,     // step `step` is a symbolic link
        kStepFile,     // step `step` is not a folder
        kFileOpen,     // the file itself could not be opened: `error`
        kIdentity,     // the child could not become the reader: `error`
        kNoAnswer,     // the child ended without a word
        kLate,         // the child did not answer in time and was killed
        kInterrupted,  // the caller's interruption ended the wait; the child was killed
    };
    int failure = kNone;
    int step = 0;
    int error = 0;
};

// Opens the file step by step, refusing any symbolic link on the way. Only system calls: it also
// runs in a child between fork and exit. Answers the descriptor, or -1 with `walk` saying why.
int walk_without_links(const std::vector<const char*>& steps, Walk& walk) {
    int dir = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) {
        walk = {Walk::kError, 0, errno};
        return -1;
    }
    for (std::size_t i = 0; i + 1 < steps.size(); ++i) {
        const int next = ::openat(dir, steps[i], O_PATH | O_NOFOLLOW | O_CLOEXEC);
        const int opened = errno;
        ::close(dir);
        if (next < 0) {
            walk = {Walk::kStepOpen, static_cast<int>(i), opened};
            return -1;
        }
        struct stat st {};
        if (::fstat(next, &st) != 0) {
            walk = {Walk::kError, 0, errno};
            ::close(next);
            return -1;
        }
        if (!S_ISDIR(st.st_mode)) {
            walk = {S_ISLNK(st.st_mode) ? Walk::kStepLink : Walk::kStepFile, static_cast<int>(i),
                    0};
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
    if (file < 0) walk = {Walk::kFileOpen, 0, opened};
    return file;
}

// Only system calls (it runs in the child). The kernel drops every capability when all three uids
// leave root; checked all the same, since a process that kept them must not read for the user.
bool become(const FileReader& reader, const std::vector<gid_t>& groups) {
    if (::syscall(SYS_setgroups, groups.size(), groups.data()) != 0 ||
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

// The rest of the child: closes every inherited descriptor but `channel`, becomes the reader,
// walks, and sends the outcome (with the descriptor when there is one) back. Only system calls.
[[noreturn]] void read_as_child(int channel, const FileReader& reader,
                                const std::vector<gid_t>& groups,
                                const std::vector<const char*>& steps, int open_max) {
    if (channel > 0 && ::close_range(0, static_cast<unsigned>(channel) - 1, 0) != 0)
        for (int fd = 0; fd < channel; ++fd) ::close(fd);
    if (::close_range(static_cast<unsigned>(channel) + 1, ~0U, 0) != 0)
        for (int fd = channel + 1; fd < open_max; ++fd) ::close(fd);
    Walk walk;
    int file = -1;
    if (!become(reader, groups))
        walk = {Walk::kIdentity, 0, errno};
    else
        file = walk_without_links(steps, walk);
    iovec data{&walk, sizeof walk};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    if (file >= 0) {
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        cmsghdr* c = CMSG_FIRSTHDR(&message);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(c), &file, sizeof file);
    }
    while (::sendmsg(channel, &message, MSG_NOSIGNAL) < 0 && errno == EINTR) {
    }
    ::_exit(0);
}

// Waits until the child's answer can be read, or `bounds` end the wait (then the child is to be
// killed). The user can stop the child or hang its walk: the service never waits on them.
int wait_for_answer(int channel, const ReadBounds& bounds) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + bounds.answer_within;
    const Interruption* stop = bounds.interruption;
    const bool stop_fd = stop && stop->wait_fd() >= 0;
    for (;;) {
        if (stop && stop->raised()) return Walk::kInterrupted;
        const auto left = deadline - Clock::now();
        if (left <= Clock::duration::zero()) return Walk::kLate;
        auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
        // Without a descriptor the interruption is asked in short steps.
        if (stop && !stop_fd) ms = std::min<long long>(ms, 50);
        pollfd fds[2] = {{channel, POLLIN, 0}, {stop_fd ? stop->wait_fd() : -1, POLLIN, 0}};
        const int rc =
            ::poll(fds, stop_fd ? 2 : 1, static_cast<int>(std::min<long long>(ms, 60'000)));
        if (rc < 0 && errno != EINTR) return Walk::kNone;  // the receive reports it
        if (rc > 0 && fds[0].revents != 0) return Walk::kNone;
    }
}

// Reaps a killed child without waiting for it here.
void reap_later(pid_t pid) {
    if (::waitpid(pid, nullptr, WNOHANG) == pid) return;
    try {
        std::thread([pid] {
            while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
            }
        }).detach();
    } catch (const std::system_error&) {
        // No thread to spare: it stays a zombie until this process ends.
    }
}

// Opens the file in a short-lived child that has wholly become the reader (groups, gid, uid, no
// capability), so root's other powers (reading another process's memory maps, say) never act for
// the user; the child hands the open descriptor back. The parent is threaded: everything the
// child needs is prepared before the fork.
int open_in_child(const FileReader& reader, const std::vector<const char*>& steps,
                  const ReadBounds& bounds, Walk& walk) {
    const std::vector<gid_t> groups(reader.groups.begin(), reader.groups.end());
    const long open_max = ::sysconf(_SC_OPEN_MAX);
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) {
        walk = {Walk::kError, 0, errno};
        return -1;
    }
    UniqueFd ours(ends[0]);
    UniqueFd theirs(ends[1]);
    const pid_t pid = ::fork();
    if (pid < 0) {
        walk = {Walk::kError, 0, errno};
        return -1;
    }
    if (pid == 0)
        read_as_child(theirs.get(), reader, groups, steps,
                      open_max > 0 ? static_cast<int>(std::min(open_max, 1L << 20)) : 1024);
    theirs.reset();

    if (const int ended = wait_for_answer(ours.get(), bounds); ended != Walk::kNone) {
        // Killed while stopped or hanging all the same. A child whose request a user's FUSE
        // folder holds ends only when that request does: it is reaped in the background.
        ::kill(pid, SIGKILL);
        reap_later(pid);
        walk = {ended, 0, 0};
        return -1;
    }
    walk = {Walk::kNoAnswer, 0, 0};
    Walk answer;
    iovec data{&answer, sizeof answer};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    ssize_t n;
    do {
        n = ::recvmsg(ours.get(), &message, MSG_CMSG_CLOEXEC | MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    int file = -1;
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); n >= 0 && c; c = CMSG_NXTHDR(&message, c))
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS)
            std::memcpy(&file, CMSG_DATA(c), sizeof file);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    if (n != static_cast<ssize_t>(sizeof answer) ||
        (answer.failure == Walk::kNone) != (file >= 0)) {
        if (file >= 0) ::close(file);
        return -1;
    }
    walk = answer;
    return file;
}

std::string walk_error(const Walk& walk, const std::vector<std::string>& steps, UserId reader,
                       const ReadBounds& bounds) {
    const auto step = [&] {
        return walk.step >= 0 && static_cast<std::size_t>(walk.step) < steps.size()
                   ? in_quotes(steps[static_cast<std::size_t>(walk.step)])
                   : std::string("?");
    };
    switch (walk.failure) {
        case Walk::kStepOpen:
            return fmt::format("{}: {}", step(), os_error_text(walk.error));
        case Walk::kStepLink:
            return fmt::format("a symbolic link on the way ({})", step());
        case Walk::kStepFile:
            return fmt::format("{} is not a folder", step());
        case Walk::kFileOpen:
            if (walk.error == ELOOP) return "a symbolic link";
            return os_error_text(walk.error);
        case Walk::kIdentity:
            return fmt::format("cannot read with the rights of uid {}: {}", reader,
                               os_error_text(walk.error));
        case Walk::kNoAnswer:
            return "the reader ended without an answer";
        case Walk::kLate:
            return fmt::format("the reader gave no answer within {} ms",
                               bounds.answer_within.count());
        case Walk::kInterrupted:
            return "interrupted";
        default:
            return os_error_text(walk.error);
    }
}

UserFileError refused(std::string message) {
    return {UserFileError::Kind::Refused, std::move(message)};
}

// Opens the file with the reader's rights and checks what it found.
std::expected<UniqueFd, UserFileError> open_as(const std::filesystem::path& source,
                                               const std::optional<FileReader>& reader,
                                               std::size_t max_bytes, const ReadBounds& bounds) {
    std::vector<std::string> steps;
    for (const auto& part : source.relative_path())
        if (!part.empty() && part != ".") steps.push_back(part.string());
    if (steps.empty()) return std::unexpected(refused("not a regular file"));
    std::vector<const char*> names;
    for (const auto& s : steps) names.push_back(s.c_str());

    const bool as_self = !reader || reader->uid == ::geteuid();
    const UserId owner = as_self ? ::geteuid() : reader->uid;
    Walk walk;
    UniqueFd file(as_self ? walk_without_links(names, walk)
                          : open_in_child(*reader, names, bounds, walk));
    if (!file) {
        const auto kind = walk.failure == Walk::kLate          ? UserFileError::Kind::NoAnswer
                          : walk.failure == Walk::kInterrupted ? UserFileError::Kind::Interrupted
                                                               : UserFileError::Kind::Refused;
        return std::unexpected(UserFileError{kind, walk_error(walk, steps, owner, bounds)});
    }
    struct stat st {};
    if (::fstat(file.get(), &st) != 0) return std::unexpected(refused(os_error_text(errno)));
    if (!S_ISREG(st.st_mode)) return std::unexpected(refused("not a regular file"));
    if (st.st_uid != owner && st.st_uid != 0)
        return std::unexpected(refused(fmt::format("owned by another user (uid {})", st.st_uid)));
    if (static_cast<std::uintmax_t>(st.st_size) > max_bytes)
        return std::unexpected(refused(fmt::format("larger than {} bytes", max_bytes)));
    return file;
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

}  // namespace

FileReader file_reader_for(UserId uid) {
    FileReader reader{uid, kNoGroup, {}};
    std::vector<char> buf(16384);
    passwd pw{};
    passwd* found = nullptr;
    if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) != 0 || !found) return reader;
    reader.gid = pw.pw_gid;
    int count = 64;
    std::vector<gid_t> groups(static_cast<std::size_t>(count));
    if (::getgrouplist(pw.pw_name, pw.pw_gid, groups.data(), &count) < 0) {
        groups.resize(static_cast<std::size_t>(count));
        if (::getgrouplist(pw.pw_name, pw.pw_gid, groups.data(), &count) < 0) count = 0;
    }
    reader.groups.assign(groups.begin(), groups.begin() + count);
    return reader;
}

std::expected<UniqueFd, UserFileError> open_user_file(const std::filesystem::path& source,
                                                      const std::optional<FileReader>& reader,
                                                      std::size_t max_bytes,
                                                      const ReadBounds& bounds) {
    if (!source.is_absolute()) return std::unexpected(refused("not an absolute path"));
    for (const auto& part : source)
        if (part == "..") return std::unexpected(refused("\"..\" on the way"));
    return open_as(source, reader, max_bytes, bounds);
}

std::expected<std::size_t, UserFileError> copy_user_file(const std::filesystem::path& source,
                                                         const std::optional<FileReader>& reader,
                                                         const std::filesystem::path& target,
                                                         std::size_t max_bytes,
                                                         const ReadBounds& bounds) {
    auto in = open_user_file(source, reader, max_bytes, bounds);
    if (!in) return std::unexpected(in.error());

    UniqueFd out(
        ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out) return std::unexpected(refused(fmt::format("cannot copy: {}", os_error_text(errno))));
    const auto fail = [&](std::string reason,
                          UserFileError::Kind kind = UserFileError::Kind::Refused) {
        ::unlink(target.c_str());
        return std::unexpected(UserFileError{kind, std::move(reason)});
    };
    std::size_t copied = 0;
    char buf[65536];
    for (;;) {
        if (bounds.interruption && bounds.interruption->raised())
            return fail("interrupted", UserFileError::Kind::Interrupted);
        const ssize_t n = ::read(in->get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(os_error_text(errno));
        if (n == 0) break;
        // The file may grow after it was measured; the limit holds for what is read.
        copied += static_cast<std::size_t>(n);
        if (copied > max_bytes) return fail(fmt::format("larger than {} bytes", max_bytes));
        if (!write_all(out.get(), buf, static_cast<std::size_t>(n)))
            return fail(fmt::format("cannot copy: {}", os_error_text(errno)));
    }
    return copied;
}

}  // namespace velka::platform
