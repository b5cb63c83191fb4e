/*
 * Sends one request to the service over a Unix socket and returns its one-line reply, with a new
 * connection for every call. request_until connects, retrying while the backlog is full, then
 * checks who serves the socket before it sends a byte, and at last reads up to the first newline.
 * The socket is non-blocking, so waiting happens in poll() or in the pauses between tries, and one
 * optional deadline bounds them all. Without a deadline a silent service can hold the caller
 * indefinitely.
 */
#include "velka/core/pipe_client.hpp"

#include <fmt/format.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "velka/platform/os_error.hpp"
#include "velka/platform/paths.hpp"
#include "velka/platform/unique_fd.hpp"

namespace velka::core {
namespace {

using Clock = std::chrono::steady_clock;
using Deadline = std::optional<Clock::time_point>;
using platform::UniqueFd;

constexpr std::string_view kBusy = "служба занята — повторите попытку";
constexpr std::string_view kTimedOut = "служба не ответила (таймаут)";
constexpr std::string_view kClosedEarly = "pipe closed before response";
constexpr std::size_t kChunk = 4096;

std::filesystem::path resolve(const std::filesystem::path& socket_path) {
    return socket_path.empty() ? platform::service_socket_path() : socket_path;
}

bool expired(const Deadline& deadline) {
    return deadline && Clock::now() >= *deadline;
}

// Milliseconds left for poll(); -1 waits without limit.
int poll_budget(const Deadline& deadline) {
    if (!deadline) return -1;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
    // The added 1 makes up for the truncation: with 2.7 ms left the cast gives 2 and poll() waits
    // 3, so it does not wake just before the deadline. The cap of 2^30 keeps the value within int.
    return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30)) + 1;
}

enum class OpenOutcome { Connected, Busy, Failed };

struct Opened {
    OpenOutcome outcome;
    UniqueFd fd;
    std::string error;
};

Opened open_once(const std::filesystem::path& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string p = path.string();
    // The path needs room for its closing zero, so a length equal to the array is already too
    // long; the copy below takes size + 1 bytes.
    if (p.size() >= sizeof addr.sun_path)
        return {OpenOutcome::Failed, {}, platform::os_error_text(ENAMETOOLONG)};
    std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
    // Non-blocking mode makes send and recv return EAGAIN, which lets wait_for apply the deadline;
    // close-on-exec keeps the socket out of programs the client starts.
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) return {OpenOutcome::Failed, {}, platform::os_error_text(errno)};
    // A local socket connects at once or reports a full backlog (EAGAIN) without waiting.
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0)
        return {OpenOutcome::Connected, std::move(fd), {}};
    if (errno == EAGAIN) return {OpenOutcome::Busy, {}, {}};
    return {OpenOutcome::Failed, {}, platform::os_error_text(errno)};
}

// Tunnel keys go to whoever serves the socket: only root or this user may.
std::expected<void, std::string> check_server(int fd) {
    ucred cred{};
    socklen_t len = sizeof cred;
    // For a connected client the kernel reports the credentials of the listening side, so the
    // answer does not depend on anything the server sends.
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0)
        return std::unexpected(platform::os_error_text(errno));
    if (cred.uid != 0 && cred.uid != ::geteuid())
        return std::unexpected(
            fmt::format("сокет службы принадлежит другому пользователю (uid {})", cred.uid));
    return {};
}

// Waits for `events` on `fd`; false when the deadline passed first.
std::expected<bool, std::string> wait_for(int fd, short events, const Deadline& deadline) {
    for (;;) {
        pollfd pfd{fd, events, 0};
        // The budget is worked out again on each turn, so signals that interrupt poll() do not
        // lengthen the total wait. An error or hang-up also counts as ready; the send or recv that
        // follows reports it.
        const int rc = ::poll(&pfd, 1, poll_budget(deadline));
        if (rc > 0) return true;
        if (rc == 0) {
            // poll() can return 0 before the deadline when the budget was capped, so the clock
            // decides.
            if (expired(deadline)) return false;
            continue;
        }
        if (errno != EINTR) return std::unexpected(platform::os_error_text(errno));
    }
}

std::expected<common::Response, std::string> request_until(const common::Request& request,
                                                           const PipeClientOptions& options,
                                                           const Deadline& deadline) {
    const auto path = resolve(options.socket_path);
    UniqueFd fd;
    // With busy_tries at 3 there are up to three connects and a pause after each, the last
    // included, before kBusy is returned. If the deadline has passed by then, the time-out is
    // reported instead.
    for (int tries = 1;; ++tries) {
        Opened opened = open_once(path);
        if (opened.outcome == OpenOutcome::Failed) return std::unexpected(opened.error);
        if (opened.outcome == OpenOutcome::Connected) {
            fd = std::move(opened.fd);
            break;
        }
        auto pause = options.busy_wait;
        // The pause is cut to the time left; a deadline already passed makes it negative, and the
        // sleep is skipped.
        if (deadline)
            pause = std::min(pause, std::chrono::duration_cast<std::chrono::milliseconds>(
                                        *deadline - Clock::now()));
        if (pause.count() > 0) std::this_thread::sleep_for(pause);
        if (expired(deadline)) return std::unexpected(std::string(kTimedOut));
        if (tries >= options.busy_tries) return std::unexpected(std::string(kBusy));
    }
    if (auto ok = check_server(fd.get()); !ok) return std::unexpected(ok.error());

    auto line = common::encode_request(request);
    if (!line) return std::unexpected(line.error().message);
    // A view into *line, which must stay alive until the last byte is sent; each partial send only
    // shortens the view.
    std::string_view pending = *line;
    while (!pending.empty()) {
        // MSG_NOSIGNAL turns a closed peer into an EPIPE error; otherwise SIGPIPE could end the
        // whole client.
        const ssize_t n = ::send(fd.get(), pending.data(), pending.size(), MSG_NOSIGNAL);
        if (n > 0) {
            pending.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (n == 0) return std::unexpected(std::string("failed to write whole buffer"));
        if (errno == EINTR) continue;
        if (errno != EAGAIN) return std::unexpected(platform::os_error_text(errno));
        auto ready = wait_for(fd.get(), POLLOUT, deadline);
        if (!ready) return std::unexpected(ready.error());
        if (!*ready) return std::unexpected(std::string(kTimedOut));
    }

    std::string reply;
    char chunk[kChunk];
    for (;;) {
        auto ready = wait_for(fd.get(), POLLIN, deadline);
        if (!ready) return std::unexpected(ready.error());
        if (!*ready) return std::unexpected(std::string(kTimedOut));
        const ssize_t n = ::recv(fd.get(), chunk, sizeof chunk, 0);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return std::unexpected(platform::os_error_text(errno));
        }
        // A close before the newline discards the partial reply, since a cut line cannot be told
        // from a complete one.
        if (n == 0) return std::unexpected(std::string(kClosedEarly));
        // The search starts at the new bytes because the earlier ones are known to hold no
        // newline.
        const std::size_t searched = reply.size();
        reply.append(chunk, static_cast<std::size_t>(n));
        if (const auto nl = reply.find('\n', searched); nl != std::string::npos) {
            // Bytes after the first newline are ignored, and the connection closes on return.
            auto response = common::decode_response(std::string_view(reply).substr(0, nl));
            if (!response) return std::unexpected(response.error().message);
            return std::move(*response);
        }
    }
}

}  // namespace

std::expected<common::Response, std::string> pipe_request(const common::Request& request,
                                                          const PipeClientOptions& options) {
    return request_until(request, options, std::nullopt);
}

std::expected<common::Response, std::string> pipe_request_timeout(
    const common::Request& request, const PipeClientOptions& options) {
    // The limit runs from this call and covers the busy pauses, the sending and the reading
    // together, not each step anew.
    return request_until(request, options, Clock::now() + options.timeout);
}

bool service_pipe_exists(const std::filesystem::path& socket_path) {
    // A full backlog counts as existing, since something is listening. A connection that succeeds
    // is closed at once, and the server's user is not checked.
    return open_once(resolve(socket_path)).outcome != OpenOutcome::Failed;
}

}  // namespace velka::core
