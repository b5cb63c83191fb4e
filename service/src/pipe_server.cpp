#include "velka/service/pipe_server.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "velka/service/service_log.hpp"
#include "velka/service/trace.hpp"

namespace velka::service {
namespace {

using platform::LocalListener;
using platform::LocalStream;
using platform::StreamError;

constexpr std::string_view kTarget = "velka_vpn_service::pipe_server";
constexpr int kMaxConnections = 255;

std::expected<void, StreamError> send_line(LocalStream& stream, std::string line) {
    line.push_back('\n');
    return stream.write_all(line);
}

struct Handlers {
    PeerAccess access;
    LineHandler handle;
    ErrorReply error_reply;
};

bool peer_allowed(LocalStream& stream, const Handlers& h) {
    const auto peer = stream.peer();
    if (peer && h.access.allows(peer->uid)) return true;
    const auto who = peer.value_or(platform::PeerCredentials{});
    log_service(fmt::format("pipe: refused client uid {} pid {}", who.uid, who.pid));
    (void)send_line(stream, h.error_reply("access denied"));
    return false;
}

// Answers every complete line of the connection, reading as long as a request is unanswered.
// Once nothing is pending it returns the connection instead of waiting on it, so that the
// thread is free again at once; nothing is returned when the connection is finished.
std::optional<LocalStream> serve_ready(LocalStream c, const Handlers& h, bool wait_first) {
    for (;;) {
        // A new connection's first request is usually on its way: wait for it here.
        const platform::Deadline deadline =
            wait_first ? platform::Deadline{} : std::chrono::steady_clock::now();
        auto line = c.read_line(kMaxRequestLine, deadline);
        if (!line) {
            const StreamError& e = line.error();
            if (e.kind == StreamError::Kind::TimedOut) return c;
            if (e.kind == StreamError::Kind::TooLong) {
                log_service(
                    fmt::format("pipe: request line over {} bytes refused", kMaxRequestLine));
                (void)send_line(
                    c, h.error_reply(fmt::format("bad request: request line longer than {} bytes",
                                                 kMaxRequestLine)));
            } else if (e.kind == StreamError::Kind::Failed) {
                trace("WARN", kTarget, fmt::format("client error: {}", e.message));
            }
            return std::nullopt;  // or Closed: the client is done; a partial line is dropped
        }
        wait_first = false;
        if (auto sent = send_line(c, h.handle(*line)); !sent) {
            trace("WARN", kTarget, fmt::format("client error: {}", sent.error().message));
            return std::nullopt;
        }
    }
}

class Server;

// Holds the connections that wait for their client (the next request or the end) without a
// thread each; the client's usual close is handled here without waking a server thread.
class Parking {
  public:
    explicit Parking(Server& server) : server_(server) {}

    std::expected<void, std::string> start() {
        auto ready = platform::ReadinessSet::create();
        if (!ready) return std::unexpected(ready.error());
        ready_.emplace(std::move(*ready));
        std::thread([this] { run(); }).detach();
        return {};
    }

    void park(LocalStream c) {
        std::lock_guard lock(mutex_);
        if (parked_.size() >= kMaxParked) return;  // closed: a client hoarding connections
        const std::uint64_t token = next_token_++;
        if (ready_->watch(c, token)) parked_.emplace(token, std::move(c));
    }

  private:
    static constexpr size_t kMaxParked = 1024;

    void run();

    Server& server_;
    std::optional<platform::ReadinessSet> ready_;
    std::mutex mutex_;
    std::uint64_t next_token_ = 0;
    std::map<std::uint64_t, LocalStream> parked_;
};

// Every server thread waits in accept and serves what it accepts itself, so no request waits
// for a hand-over between threads. When the last waiting thread takes a connection a new one
// starts; a thread that finds enough others waiting after its connection ends. The cap bounds
// the threads a flood of clients can cost.
class Server {
  public:
    Server(LocalListener& listener, Handlers handlers)
        : listener_(listener), handlers_(std::move(handlers)), parking_(*this) {}

    [[noreturn]] void run_forever() {
        if (auto started = parking_.start(); !started) {
            fmt::print(stderr, "Error: {}\n", started.error());
            std::exit(1);
        }
        {
            std::lock_guard lock(mutex_);
            ++threads_;
        }
        accept_loop(true);
        std::abort();  // unreachable: the permanent acceptor never leaves
    }

    // A parked connection has more to say: serve it on a thread of its own.
    void resume(LocalStream c) {
        {
            std::lock_guard lock(mutex_);
            if (threads_ >= kMaxConnections + 1) return;  // closed: the server is saturated
            ++threads_;
        }
        if (!start_thread([this, c = std::move(c)]() mutable {
                finish(serve_ready(std::move(c), handlers_, true));
                std::lock_guard lock(mutex_);
                --threads_;
            })) {
            std::lock_guard lock(mutex_);
            --threads_;  // the connection is closed
        }
    }

  private:
    // Out of threads is a condition to ride out, not a reason for the service to end.
    template <class F>
    static bool start_thread(F body) {
        try {
            std::thread(std::move(body)).detach();
            return true;
        } catch (const std::system_error& e) {
            log_service(fmt::format("pipe: cannot start a server thread: {}", e.what()));
            return false;
        }
    }

    void finish(std::optional<LocalStream> c) {
        if (c) parking_.park(std::move(*c));
    }

    void accept_loop(bool permanent) {
        for (;;) {
            {
                std::lock_guard lock(mutex_);
                ++waiting_;
            }
            auto conn = listener_.accept();
            {
                std::lock_guard lock(mutex_);
                --waiting_;
                if (conn && waiting_ == 0 && threads_ < kMaxConnections + 1 &&
                    start_thread([this] { accept_loop(false); }))
                    ++threads_;
            }
            if (conn) {
                if (peer_allowed(*conn, handlers_))
                    finish(serve_ready(std::move(*conn), handlers_, true));
            } else {
                log_service(fmt::format("pipe accept error: {}", conn.error().message));
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
            }
            std::lock_guard lock(mutex_);
            if (!permanent && waiting_ >= kSpareAcceptors) {
                --threads_;
                return;
            }
        }
    }

    // Enough waiting threads to absorb a burst without starting new ones.
    static constexpr int kSpareAcceptors = 4;

    LocalListener& listener_;
    const Handlers handlers_;
    Parking parking_;
    std::mutex mutex_;
    int waiting_ = 0;
    int threads_ = 0;
};

void Parking::run() {
    std::uint64_t ready[64];
    for (;;) {
        const auto n = ready_->wait(ready, std::nullopt);
        if (!n) continue;
        for (std::size_t i = 0; i < *n; ++i) {
            std::unique_lock lock(mutex_);
            const auto it = parked_.find(ready[i]);
            if (it == parked_.end()) continue;
            LocalStream c = std::move(it->second);
            parked_.erase(it);
            ready_->forget(c);
            lock.unlock();
            const auto got = c.read_some(std::chrono::steady_clock::now());
            if (!got) {
                if (got.error().kind == StreamError::Kind::Closed) continue;  // the usual end
                if (got.error().kind == StreamError::Kind::Failed) {
                    trace("WARN", kTarget, fmt::format("client error: {}", got.error().message));
                    continue;
                }
            }
            server_.resume(std::move(c));
        }
    }
}

}  // namespace

std::expected<PipeServer, std::string> PipeServer::listen(
    const std::filesystem::path& socket_path) {
    const auto dir = socket_path.parent_path();
    std::error_code ec;
    if (!std::filesystem::exists(dir, ec)) {
        if (!std::filesystem::create_directories(dir, ec) && ec)
            return std::unexpected(fmt::format("{}: {}", dir.string(), ec.message()));
        std::filesystem::permissions(dir, std::filesystem::perms(0755), ec);
    }
    // Anyone may connect; the peer check on every connection decides who is served.
    auto listener = LocalListener::claim(socket_path, {.socket_mode = 0666});
    if (!listener) {
        if (listener.error().kind == platform::ClaimError::Kind::Taken)
            return std::unexpected(
                fmt::format("another velka-vpn-service is running on {}", socket_path.string()));
        return std::unexpected(listener.error().message);
    }
    return PipeServer(std::move(*listener));
}

void PipeServer::serve(PeerAccess access, LineHandler handle, ErrorReply error_reply) {
    // Never destroyed: its threads may still run while the process ends.
    auto* server =
        new Server(listener_, Handlers{access, std::move(handle), std::move(error_reply)});
    server->run_forever();
}

}  // namespace velka::service
