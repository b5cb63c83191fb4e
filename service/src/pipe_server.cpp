#include "velka/service/pipe_server.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/epoll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "velka/platform/os_error.hpp"
#include "velka/platform/unix_socket_address.hpp"
#include "velka/service/service_log.hpp"
#include "velka/service/trace.hpp"

namespace velka::service {
namespace {

using platform::os_error_text;
using platform::UniqueFd;

constexpr std::string_view kTarget = "velka_vpn_service::pipe_server";
constexpr int kMaxConnections = 255;

std::expected<void, std::string> write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(os_error_text(errno));
        if (n == 0) return std::unexpected(std::string("failed to write whole buffer"));
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return {};
}

std::expected<void, std::string> send_line(int fd, std::string line) {
    line.push_back('\n');
    return write_all(fd, line);
}

// A connection between requests: its socket and the bytes received but not yet answered.
struct Connection {
    UniqueFd fd;
    std::string pending;
};

struct Handlers {
    PeerAccess access;
    LineHandler handle;
    ErrorReply error_reply;
};

bool peer_allowed(int fd, const Handlers& h) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && h.access.allows(cred.uid))
        return true;
    log_service(fmt::format("pipe: refused client uid {} pid {}", cred.uid, cred.pid));
    (void)send_line(fd, h.error_reply("access denied"));
    return false;
}

// Answers every complete line of the connection, reading as long as a request is unanswered.
// Once nothing is pending it returns the connection instead of waiting on it, so that the
// thread is free again at once; nothing is returned when the connection is finished.
std::optional<Connection> serve_ready(Connection c, const Handlers& h, bool wait_first) {
    size_t searched = 0;  // bytes of `pending` known to hold no line feed
    char buf[16 * 1024];
    for (;;) {
        if (const auto nl = c.pending.find('\n', searched); nl != std::string::npos) {
            const std::string reply = h.handle(std::string_view(c.pending).substr(0, nl));
            c.pending.erase(0, nl + 1);
            searched = 0;
            wait_first = false;
            if (auto sent = send_line(c.fd.get(), reply); !sent) {
                trace("WARN", kTarget, fmt::format("client error: {}", sent.error()));
                return std::nullopt;
            }
            continue;
        }
        searched = c.pending.size();
        if (c.pending.size() > kMaxRequestLine) {
            log_service(fmt::format("pipe: request line over {} bytes refused", kMaxRequestLine));
            (void)send_line(c.fd.get(), h.error_reply(fmt::format(
                                            "bad request: request line longer than {} bytes",
                                            kMaxRequestLine)));
            return std::nullopt;
        }
        // A new connection's first request is usually on its way: wait for it here.
        const int flags = wait_first ? 0 : MSG_DONTWAIT;
        const ssize_t n = ::recv(c.fd.get(), buf, sizeof buf, flags);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return c;
        if (n < 0) {
            trace("WARN", kTarget, fmt::format("client error: {}", os_error_text(errno)));
            return std::nullopt;
        }
        if (n == 0) return std::nullopt;  // the client is done; a partial line is dropped
        c.pending.append(buf, static_cast<size_t>(n));
    }
}

class Server;

// Holds the connections that wait for their client (the next request or the end) without a
// thread each; the client's usual close is handled here without waking a server thread.
class Parking {
  public:
    explicit Parking(Server& server) : server_(server), epoll_(::epoll_create1(EPOLL_CLOEXEC)) {}

    bool start() {
        if (!epoll_) return false;
        std::thread([this] { run(); }).detach();
        return true;
    }

    void park(Connection c) {
        std::lock_guard lock(mutex_);
        if (parked_.size() >= kMaxParked) return;  // closed: a client hoarding connections
        const int fd = c.fd.get();
        epoll_event ev{};
        ev.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
        ev.data.fd = fd;
        if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &ev) == 0)
            parked_.emplace(fd, std::move(c));
    }

  private:
    static constexpr size_t kMaxParked = 1024;

    void run();

    Server& server_;
    UniqueFd epoll_;
    std::mutex mutex_;
    std::map<int, Connection> parked_;
};

// Every server thread waits in accept and serves what it accepts itself, so no request waits
// for a hand-over between threads. When the last waiting thread takes a connection a new one
// starts; a thread that finds enough others waiting after its connection ends. The cap bounds
// the threads a flood of clients can cost.
class Server {
  public:
    Server(int listener, Handlers handlers)
        : listener_(listener), handlers_(std::move(handlers)), parking_(*this) {}

    [[noreturn]] void run_forever() {
        if (!parking_.start()) {
            fmt::print(stderr, "Error: epoll: {}\n", os_error_text(errno));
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
    void resume(Connection c) {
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

    void finish(std::optional<Connection> c) {
        if (c) parking_.park(std::move(*c));
    }

    void accept_loop(bool permanent) {
        for (;;) {
            {
                std::lock_guard lock(mutex_);
                ++waiting_;
            }
            UniqueFd conn(::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC));
            const int error = errno;
            {
                std::lock_guard lock(mutex_);
                --waiting_;
                if (conn && waiting_ == 0 && threads_ < kMaxConnections + 1 &&
                    start_thread([this] { accept_loop(false); }))
                    ++threads_;
            }
            if (conn) {
                if (peer_allowed(conn.get(), handlers_))
                    finish(serve_ready(Connection{std::move(conn), {}}, handlers_, true));
            } else if (error != EINTR && error != ECONNABORTED) {
                log_service(fmt::format("pipe accept error: {}", os_error_text(error)));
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

    const int listener_;
    const Handlers handlers_;
    Parking parking_;
    std::mutex mutex_;
    int waiting_ = 0;
    int threads_ = 0;
};

void Parking::run() {
    epoll_event events[64];
    for (;;) {
        const int n = ::epoll_wait(epoll_.get(), events, 64, -1);
        for (int i = 0; i < n; ++i) {
            std::unique_lock lock(mutex_);
            const auto it = parked_.find(events[i].data.fd);
            if (it == parked_.end()) continue;
            Connection c = std::move(it->second);
            parked_.erase(it);
            ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, c.fd.get(), nullptr);
            lock.unlock();
            char buf[4096];
            const ssize_t got = ::recv(c.fd.get(), buf, sizeof buf, MSG_DONTWAIT);
            if (got == 0) continue;  // the client closed: the usual end
            if (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                trace("WARN", kTarget, fmt::format("client error: {}", os_error_text(errno)));
                continue;
            }
            if (got > 0) c.pending.append(buf, static_cast<size_t>(got));
            server_.resume(std::move(c));
        }
    }
}

}  // namespace

std::expected<PipeServer, std::string> PipeServer::listen(
    const std::filesystem::path& socket_path) {
    const auto addr = platform::unix_socket_address(socket_path);
    if (!addr) return std::unexpected(addr.error());
    const std::string path = socket_path.string();

    const auto dir = socket_path.parent_path();
    std::error_code ec;
    if (!std::filesystem::exists(dir, ec)) {
        if (!std::filesystem::create_directories(dir, ec) && ec)
            return std::unexpected(fmt::format("{}: {}", dir.string(), ec.message()));
        ::chmod(dir.c_str(), 0755);
    }

    // The lock decides which copy of the service owns the socket; bind alone cannot tell a
    // live service from the leftover socket file of a dead one.
    const std::string lock_path = path + ".lock";
    UniqueFd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!lock) return std::unexpected(fmt::format("{}: {}", lock_path, os_error_text(errno)));
    if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0)
        return std::unexpected(errno == EWOULDBLOCK
                                   ? fmt::format("another velka-vpn-service is running on {}", path)
                                   : fmt::format("{}: {}", lock_path, os_error_text(errno)));

    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode))
            return std::unexpected(fmt::format("{} exists and is not a socket", path));
        if (::unlink(path.c_str()) != 0)
            return std::unexpected(fmt::format("{}: {}", path, os_error_text(errno)));
    }
    UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!listener) return std::unexpected(os_error_text(errno));
    if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0)
        return std::unexpected(fmt::format("{}: {}", path, os_error_text(errno)));

    // Anyone may connect; the peer check on every connection decides who is served.
    if (::chmod(path.c_str(), 0666) != 0 || ::listen(listener.get(), SOMAXCONN) != 0) {
        const int error = errno;
        ::unlink(path.c_str());
        return std::unexpected(fmt::format("{}: {}", path, os_error_text(error)));
    }
    return PipeServer(socket_path, std::move(lock), std::move(listener));
}

void PipeServer::serve(PeerAccess access, LineHandler handle, ErrorReply error_reply) {
    // Never destroyed: its threads may still run while the process ends.
    auto* server =
        new Server(listener_.get(), Handlers{access, std::move(handle), std::move(error_reply)});
    server->run_forever();
}

void PipeServer::remove_socket() const {
    ::unlink(path_.c_str());
}

}  // namespace velka::service
