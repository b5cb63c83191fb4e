#include "velka/core/service_link/pipe_client.hpp"

#include <fmt/format.h>

#include <limits>
#include <thread>

#include "velka/platform/local_socket.hpp"
#include "velka/platform/paths.hpp"
#include "velka/platform/user.hpp"

namespace velka::core {
namespace {

using Clock = std::chrono::steady_clock;
using platform::Deadline;
using platform::LocalStream;
using platform::StreamError;

constexpr std::string_view kBusy = "служба занята — повторите попытку";
constexpr std::string_view kTimedOut = "служба не ответила (таймаут)";
constexpr std::string_view kClosedEarly = "pipe closed before response";
// A reply of any length is assembled; the call's deadline bounds it.
constexpr std::size_t kNoReplyCap = std::numeric_limits<std::size_t>::max();
constexpr std::size_t kRequestPiece = 256 * 1024;

std::filesystem::path resolve(const std::filesystem::path& socket_path) {
    return socket_path.empty() ? platform::service_socket_path() : socket_path;
}

bool expired(const Deadline& deadline) {
    return deadline && Clock::now() >= *deadline;
}

// One attempt that never waits for room in the service's queue: a busy service is the caller's
// to retry.
std::expected<LocalStream, StreamError> open_once(const std::filesystem::path& path) {
    return LocalStream::connect(path, Clock::now());
}

std::string describe(const StreamError& e) {
    switch (e.kind) {
        case StreamError::Kind::TimedOut:
            return std::string(kTimedOut);
        case StreamError::Kind::Busy:
            return std::string(kBusy);
        case StreamError::Kind::Closed:
            return std::string(kClosedEarly);
        case StreamError::Kind::TooLong:
        case StreamError::Kind::Failed:
            break;
    }
    return e.message;
}

// Tunnel keys go to whoever serves the socket: only root or this user may.
std::expected<void, std::string> check_server(const LocalStream& stream) {
    const auto peer = stream.peer();
    if (!peer) return std::unexpected(peer.error());
    if (peer->uid != 0 && peer->uid != platform::current_user_id())
        return std::unexpected(
            fmt::format("сокет службы принадлежит другому пользователю (uid {})", peer->uid));
    return {};
}

// Opens the socket, retrying while the service is busy, and checks who serves it.
std::expected<LocalStream, std::string> open_checked(const std::filesystem::path& path,
                                                     const PipeClientOptions& options,
                                                     const Deadline& deadline) {
    std::expected<LocalStream, StreamError> stream;
    for (int tries = 1;; ++tries) {
        stream = open_once(path);
        if (stream) break;
        if (stream.error().kind != StreamError::Kind::Busy)
            return std::unexpected(describe(stream.error()));
        auto pause = options.busy_wait;
        if (deadline)
            pause = std::min(pause, std::chrono::duration_cast<std::chrono::milliseconds>(
                                        *deadline - Clock::now()));
        if (pause.count() > 0) std::this_thread::sleep_for(pause);
        if (expired(deadline)) return std::unexpected(std::string(kTimedOut));
        if (tries >= options.busy_tries) return std::unexpected(std::string(kBusy));
    }
    if (auto ok = check_server(*stream); !ok) return std::unexpected(ok.error());
    return std::move(*stream);
}

// One request and its reply line on an open stream. A reply that is not the protocol's fails as
// Failed with the decoder's text.
std::expected<common::Response, StreamError> exchange(LocalStream& stream,
                                                      const common::Request& request,
                                                      const Deadline& deadline) {
    // A configuration of megabytes goes out in pieces: a whole line would be one more copy of it.
    std::expected<void, StreamError> sent;
    (void)common::write_request(request, kRequestPiece, [&](std::string_view piece) {
        sent = stream.write_all(piece, deadline);
        return sent.has_value();
    });
    if (!sent) return std::unexpected(sent.error());

    auto reply = stream.read_line(kNoReplyCap, deadline);
    if (!reply) return std::unexpected(reply.error());
    auto response = common::decode_response(*reply);
    if (!response)
        return std::unexpected(StreamError{StreamError::Kind::Failed, response.error().message});
    return std::move(*response);
}

std::expected<common::Response, std::string> request_until(const common::Request& request,
                                                           const PipeClientOptions& options,
                                                           const Deadline& deadline) {
    auto stream = open_checked(resolve(options.socket_path), options, deadline);
    if (!stream) return std::unexpected(stream.error());
    auto reply = exchange(*stream, request, deadline);
    if (!reply) return std::unexpected(describe(reply.error()));
    return std::move(*reply);
}

// Nothing has arrived on a kept stream between two requests: the service neither closed it nor
// told it anything (the refusal it sends before dropping an idle connection would otherwise be
// read as the next request's reply).
bool quiet(LocalStream& stream) {
    if (!stream.buffered().empty()) return false;
    const auto news = stream.read_some(Clock::now());
    return !news && news.error().kind == StreamError::Kind::TimedOut;
}

}  // namespace

std::expected<common::Response, std::string> pipe_request(const common::Request& request,
                                                          const PipeClientOptions& options) {
    return request_until(request, options, std::nullopt);
}

std::expected<common::Response, std::string> pipe_request_timeout(
    const common::Request& request, const PipeClientOptions& options) {
    return request_until(request, options, Clock::now() + options.timeout);
}

PipeSession::PipeSession() = default;
PipeSession::~PipeSession() = default;

std::expected<common::Response, std::string> PipeSession::request_timeout(
    const common::Request& request, const PipeClientOptions& options) {
    const Deadline deadline = Clock::now() + options.timeout;
    std::unique_lock turn(lock_, std::try_to_lock);
    // Another caller's request is under way (perhaps waiting on a slow service): this one never
    // waits behind it.
    if (!turn) return request_until(request, options, deadline);

    const auto path = resolve(options.socket_path);
    if (stream_ && (path != path_ || Clock::now() - last_reply_ > kKeptFor || !quiet(*stream_)))
        stream_.reset();
    if (stream_) {
        auto reply = exchange(*stream_, request, deadline);
        if (reply) {
            last_reply_ = Clock::now();
            return std::move(*reply);
        }
        stream_.reset();
        // A service that does not answer in time is not asked twice; one that dropped the
        // connection (it restarted, say) is asked once more on a new one.
        if (reply.error().kind == StreamError::Kind::TimedOut || expired(deadline))
            return std::unexpected(describe(reply.error()));
    }
    auto opened = open_checked(path, options, deadline);
    if (!opened) return std::unexpected(opened.error());
    auto reply = exchange(*opened, request, deadline);
    if (!reply) return std::unexpected(describe(reply.error()));
    stream_ = std::make_unique<LocalStream>(std::move(*opened));
    path_ = path;
    last_reply_ = Clock::now();
    return std::move(*reply);
}

bool service_pipe_exists(const std::filesystem::path& socket_path) {
    const auto opened = open_once(resolve(socket_path));
    return opened || opened.error().kind == StreamError::Kind::Busy;
}

}  // namespace velka::core
