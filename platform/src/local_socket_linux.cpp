#include "velka/platform/local_socket.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include "unix_socket_address.hpp"
#include "velka/platform/os_error.hpp"

namespace velka::platform {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kReadChunk = 16 * 1024;
constexpr std::uint64_t kWakeToken = std::numeric_limits<std::uint64_t>::max();

StreamError failed(int error) {
    return {StreamError::Kind::Failed, os_error_text(error)};
}

// Milliseconds for poll or epoll_wait: -1 without a deadline, 0 once it has passed, else rounded
// up so that a wait never ends just before its deadline.
int wait_budget(const Deadline& deadline) {
    if (!deadline) return -1;
    const auto left = *deadline - Clock::now();
    if (left <= Clock::duration::zero()) return 0;
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    return static_cast<int>(std::min<long long>(ms, std::numeric_limits<int>::max()));
}

bool passed(const Deadline& deadline) {
    return deadline && Clock::now() >= *deadline;
}

// Descriptors block, so that a call without a deadline is one system call that the system wakes
// at the right moment; a call with a deadline does not block and polls for the rest of it.
int no_wait_with(const Deadline& deadline) {
    return deadline ? MSG_DONTWAIT : 0;
}

// The send time-out that bounds a blocking connect to a Unix socket; zero waits without limit.
int set_send_timeout(int fd, std::chrono::microseconds limit) {
    timeval tv{static_cast<time_t>(limit.count() / 1'000'000),
               static_cast<suseconds_t>(limit.count() % 1'000'000)};
    return ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) == 0 ? 0 : errno;
}

// Waits until `fd` is ready for `events` (or reports a hang-up or an error, which the next call
// on it turns into its result). TimedOut when the deadline comes first.
std::expected<void, StreamError> wait_ready(int fd, short events, const Deadline& deadline) {
    const StreamError timed_out{StreamError::Kind::TimedOut, {}};
    for (;;) {
        // The caller has just taken what was ready; a deadline already past asks for no more.
        if (passed(deadline)) return std::unexpected(timed_out);
        pollfd p{fd, events, 0};
        const int rc = ::poll(&p, 1, wait_budget(deadline));
        if (rc > 0) return {};
        if (rc == 0) continue;
        if (errno != EINTR) return std::unexpected(failed(errno));
    }
}

// Connects a blocking socket, letting the system wait for room in the listener's queue until the
// deadline. The time-out is lifted again so that later writes without a deadline wait in full.
int connect_waiting(int fd, const sockaddr_un& addr, const Deadline& deadline) {
    for (;;) {
        if (deadline) {
            const auto left =
                std::chrono::ceil<std::chrono::microseconds>(*deadline - Clock::now());
            if (left.count() <= 0) return EAGAIN;
            if (const int error = set_send_timeout(fd, left)) return error;
        }
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0)
            return deadline ? set_send_timeout(fd, {}) : 0;
        if (errno != EINTR) return errno;
    }
}

}  // namespace

// ---- stream ----

std::expected<LocalStream, StreamError> LocalStream::connect(const std::filesystem::path& path,
                                                             Deadline deadline) {
    const auto addr = unix_socket_address(path);
    if (!addr) return std::unexpected(failed(ENAMETOOLONG));
    const bool wait = !passed(deadline);
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | (wait ? 0 : SOCK_NONBLOCK), 0));
    if (!fd) return std::unexpected(failed(errno));
    int error = 0;
    if (!wait) {
        // Connects at once, or reports a full queue (EAGAIN) without waiting; then blocks as
        // every stream does.
        if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0 ||
            ::fcntl(fd.get(), F_SETFL, 0) != 0)
            error = errno;
    } else {
        error = connect_waiting(fd.get(), *addr, deadline);
    }
    if (error == EAGAIN) return std::unexpected(StreamError{StreamError::Kind::Busy, {}});
    if (error != 0) return std::unexpected(failed(error));
    return LocalStream(std::move(fd));
}

std::expected<PeerCredentials, std::string> LocalStream::peer() const {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd_.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0)
        return std::unexpected(os_error_text(errno));
    return PeerCredentials{cred.uid, cred.pid};
}

std::expected<std::size_t, StreamError> LocalStream::read_some(Deadline deadline) {
    char chunk[kReadChunk];
    for (;;) {
        const ssize_t n = ::recv(fd_.get(), chunk, sizeof chunk, no_wait_with(deadline));
        if (n > 0) {
            buffer_.append(chunk, static_cast<std::size_t>(n));
            return static_cast<std::size_t>(n);
        }
        if (n == 0) return std::unexpected(StreamError{StreamError::Kind::Closed, {}});
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return std::unexpected(failed(errno));
        if (auto ready = wait_ready(fd_.get(), POLLIN, deadline); !ready)
            return std::unexpected(ready.error());
    }
}

std::expected<std::string, StreamError> LocalStream::read_line(std::size_t max_bytes,
                                                               Deadline deadline) {
    for (;;) {
        if (const auto nl = buffer_.find('\n', searched_); nl != std::string::npos) {
            searched_ = 0;
            // The usual case, the line alone in the buffer, hands the buffer over: a line of
            // megabytes is not copied.
            if (nl + 1 == buffer_.size()) {
                std::string line = std::exchange(buffer_, {});
                line.pop_back();
                return line;
            }
            std::string line = buffer_.substr(0, nl);
            buffer_.erase(0, nl + 1);
            return line;
        }
        searched_ = buffer_.size();
        if (buffer_.size() > max_bytes)
            return std::unexpected(StreamError{StreamError::Kind::TooLong, {}});
        if (auto got = read_some(deadline); !got) return std::unexpected(got.error());
    }
}

bool LocalStream::peer_gone() const {
    char c;
    for (;;) {
        const ssize_t n = ::recv(fd_.get(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
        if (n >= 0) return n == 0;
        if (errno != EINTR) return errno != EAGAIN && errno != EWOULDBLOCK;
    }
}

std::string LocalStream::take_buffered() {
    searched_ = 0;
    return std::exchange(buffer_, {});
}

std::expected<void, StreamError> LocalStream::write_all(std::string_view bytes, Deadline deadline) {
    while (!bytes.empty()) {
        const ssize_t n =
            ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL | no_wait_with(deadline));
        if (n > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (n == 0)
            return std::unexpected(
                StreamError{StreamError::Kind::Failed, "failed to write whole buffer"});
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return std::unexpected(failed(errno));
        if (auto ready = wait_ready(fd_.get(), POLLOUT, deadline); !ready)
            return std::unexpected(ready.error());
    }
    return {};
}

std::expected<void, std::string> LocalStream::shutdown_write() {
    if (::shutdown(fd_.get(), SHUT_WR) != 0) return std::unexpected(os_error_text(errno));
    return {};
}

// ---- listener ----

std::expected<LocalListener, ClaimError> LocalListener::claim(
    const std::filesystem::path& socket_path, const ListenOptions& options) {
    auto fail = [](std::string message) {
        return std::unexpected(ClaimError{ClaimError::Kind::Failed, std::move(message)});
    };
    const auto addr = unix_socket_address(socket_path);
    if (!addr) return fail(addr.error());
    const std::string& path = socket_path.native();

    // The lock decides which process owns the socket; bind alone cannot tell a live owner from
    // the leftover socket file of a dead one.
    const std::string lock_path = path + ".lock";
    UniqueFd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!lock) return fail(fmt::format("{}: {}", lock_path, os_error_text(errno)));
    while (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        if (errno == EWOULDBLOCK) return std::unexpected(ClaimError{ClaimError::Kind::Taken, {}});
        return fail(fmt::format("{}: {}", lock_path, os_error_text(errno)));
    }

    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) return fail(fmt::format("{} exists and is not a socket", path));
        if (::unlink(path.c_str()) != 0)
            return fail(fmt::format("{}: {}", path, os_error_text(errno)));
    }
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return fail(os_error_text(errno));
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0)
        return fail(fmt::format("{}: {}", path, os_error_text(errno)));
    if (::chmod(path.c_str(), options.socket_mode) != 0 ||
        ::listen(fd.get(), options.backlog) != 0) {
        const int error = errno;
        ::unlink(path.c_str());
        return fail(fmt::format("{}: {}", path, os_error_text(error)));
    }
    return LocalListener(socket_path, std::move(lock), std::move(fd));
}

LocalListener::~LocalListener() {
    if (!fd_) return;  // moved from
    fd_.reset();
    remove_socket();
}

std::expected<LocalStream, StreamError> LocalListener::accept(Deadline deadline) {
    // A blocking accept wakes one waiting thread per connection. The first wait with a deadline
    // makes the listener non-blocking for good: a thread that polled and then lost the connection
    // to another must not block past its deadline.
    if (deadline && !non_blocking_.exchange(true) && ::fcntl(fd_.get(), F_SETFL, O_NONBLOCK) != 0)
        return std::unexpected(failed(errno));
    for (;;) {
        UniqueFd conn(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (conn) return LocalStream(std::move(conn));
        const int error = errno;
        if (error == EINTR || error == ECONNABORTED) continue;
        if (error != EAGAIN && error != EWOULDBLOCK) return std::unexpected(failed(error));
        if (auto ready = wait_ready(fd_.get(), POLLIN, deadline); !ready)
            return std::unexpected(ready.error());
    }
}

void LocalListener::remove_socket() {
    ::unlink(path_.c_str());
}

// ---- readiness set ----

std::expected<ReadinessSet, std::string> ReadinessSet::create() {
    UniqueFd poller(::epoll_create1(EPOLL_CLOEXEC));
    if (!poller) return std::unexpected(fmt::format("epoll: {}", os_error_text(errno)));
    UniqueFd waker(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!waker) return std::unexpected(fmt::format("eventfd: {}", os_error_text(errno)));
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = kWakeToken;
    if (::epoll_ctl(poller.get(), EPOLL_CTL_ADD, waker.get(), &ev) != 0)
        return std::unexpected(fmt::format("epoll: {}", os_error_text(errno)));
    return ReadinessSet(std::move(poller), std::move(waker));
}

std::expected<void, std::string> ReadinessSet::watch_fd(int fd, std::uint64_t token, bool added) {
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
    ev.data.u64 = token;
    // Added the first time, re-armed after it was reported; what was added before is re-armed
    // first.
    if (::epoll_ctl(poller_.get(), added ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, fd, &ev) == 0) return {};
    const int retry = !added && errno == EEXIST  ? EPOLL_CTL_MOD
                      : added && errno == ENOENT ? EPOLL_CTL_ADD
                                                 : 0;
    if (retry != 0 && ::epoll_ctl(poller_.get(), retry, fd, &ev) == 0) return {};
    return std::unexpected(os_error_text(errno));
}

std::expected<void, std::string> ReadinessSet::watch(const LocalStream& stream,
                                                     std::uint64_t token) {
    auto watched = watch_fd(stream.fd_.get(), token, stream.watched_);
    stream.watched_ = watched.has_value();
    return watched;
}

std::expected<void, std::string> ReadinessSet::watch(const LocalListener& listener,
                                                     std::uint64_t token) {
    return watch_fd(listener.fd_.get(), token, false);
}

std::expected<void, std::string> ReadinessSet::watch_continuously(const LocalListener& listener,
                                                                  std::uint64_t token) {
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLEXCLUSIVE;
    ev.data.u64 = token;
    if (::epoll_ctl(poller_.get(), EPOLL_CTL_ADD, listener.fd_.get(), &ev) != 0)
        return std::unexpected(os_error_text(errno));
    return {};
}

void ReadinessSet::forget(const LocalStream& stream) {
    ::epoll_ctl(poller_.get(), EPOLL_CTL_DEL, stream.fd_.get(), nullptr);
    stream.watched_ = false;
}

void ReadinessSet::forget(const LocalListener& listener) {
    ::epoll_ctl(poller_.get(), EPOLL_CTL_DEL, listener.fd_.get(), nullptr);
}

std::expected<std::size_t, std::string> ReadinessSet::wait(std::span<std::uint64_t> ready,
                                                           Deadline deadline) {
    constexpr std::size_t kBatch = 64;
    epoll_event events[kBatch];
    const int room = static_cast<int>(std::min(ready.size(), kBatch));
    for (;;) {
        const int n = ::epoll_wait(poller_.get(), events, room, wait_budget(deadline));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(os_error_text(errno));
        if (n == 0 && !passed(deadline)) continue;
        std::size_t count = 0;
        bool woken = false;
        for (int i = 0; i < n; ++i) {
            if (events[i].data.u64 == kWakeToken)
                woken = true;
            else
                ready[count++] = events[i].data.u64;
        }
        // A wake that comes with other news stays pending, so the next wait reports it alone.
        if (woken && count == 0) {
            std::uint64_t drained = 0;
            (void)!::read(waker_.get(), &drained, sizeof drained);
        }
        return count;
    }
}

void ReadinessSet::wake() {
    const std::uint64_t one = 1;
    (void)!::write(waker_.get(), &one, sizeof one);
}

}  // namespace velka::platform
