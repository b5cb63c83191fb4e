#include "velka/service/pipe_server.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "velka/common/log_store.hpp"
#include "velka/platform/os_error.hpp"
#include "velka/service/trace.hpp"

namespace velka::service {
namespace {

using platform::os_error_text;
using platform::UniqueFd;

constexpr std::string_view kTarget = "velka_vpn_service::pipe_server";
constexpr int kMaxConnections = 255;
constexpr auto kIdleWorker = std::chrono::seconds(30);

void log_service(std::string_view message) {
    common::write_log_line("service", message);
}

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

void serve_connection(UniqueFd conn, const PeerAccess& access, const LineHandler& handle,
                      const ErrorReply& error_reply) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(conn.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 ||
        !access.allows(cred.uid)) {
        log_service(fmt::format("pipe: refused client uid {} pid {}", cred.uid, cred.pid));
        (void)send_line(conn.get(), error_reply("access denied"));
        return;
    }
    std::string pending;
    pending.reserve(4096);
    size_t searched = 0;  // bytes of `pending` known to hold no line feed
    std::string buf(64 * 1024, '\0');
    for (;;) {
        if (const auto nl = pending.find('\n', searched); nl != std::string::npos) {
            const std::string reply = handle(std::string_view(pending).substr(0, nl));
            pending.erase(0, nl + 1);
            searched = 0;
            if (auto sent = send_line(conn.get(), reply); !sent) {
                trace("WARN", kTarget, fmt::format("client error: {}", sent.error()));
                return;
            }
            continue;
        }
        searched = pending.size();
        if (pending.size() > kMaxRequestLine) {
            log_service(fmt::format("pipe: request line over {} bytes refused", kMaxRequestLine));
            (void)send_line(conn.get(), error_reply(fmt::format(
                                            "bad request: request line longer than {} bytes",
                                            kMaxRequestLine)));
            return;
        }
        const ssize_t n = ::recv(conn.get(), buf.data(), buf.size(), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            trace("WARN", kTarget, fmt::format("client error: {}", os_error_text(errno)));
            return;
        }
        if (n == 0) return;  // the client is done; a partial line is dropped
        pending.append(buf.data(), static_cast<size_t>(n));
    }
}

// Connection threads, started on demand, kept for reuse while there is work, and capped so
// that a flood of clients cannot exhaust the service's threads.
class Workers {
  public:
    Workers(PeerAccess access, LineHandler handle, ErrorReply error_reply)
        : access_(access), handle_(std::move(handle)), error_reply_(std::move(error_reply)) {}

    void submit(UniqueFd conn) {
        std::unique_lock lock(mutex_);
        free_.wait(lock, [this] { return busy_ < kMaxConnections; });
        ++busy_;
        queue_.push_back(std::move(conn));
        if (queue_.size() <= idle_) {
            work_.notify_one();
            return;
        }
        std::thread([this] { run(); }).detach();
    }

  private:
    void run() {
        std::unique_lock lock(mutex_);
        for (;;) {
            ++idle_;
            const bool got = work_.wait_for(lock, kIdleWorker, [this] { return !queue_.empty(); });
            --idle_;
            if (!got) {
                return;
            }
            UniqueFd conn = std::move(queue_.front());
            queue_.pop_front();
            lock.unlock();
            serve_connection(std::move(conn), access_, handle_, error_reply_);
            lock.lock();
            --busy_;
            free_.notify_one();
        }
    }

    const PeerAccess access_;
    const LineHandler handle_;
    const ErrorReply error_reply_;
    std::mutex mutex_;
    std::condition_variable work_;
    std::condition_variable free_;
    std::deque<UniqueFd> queue_;
    size_t idle_ = 0;
    int busy_ = 0;
};

}  // namespace

std::expected<PipeServer, std::string> PipeServer::listen(
    const std::filesystem::path& socket_path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string path = socket_path.string();
    if (path.empty() || path.size() >= sizeof addr.sun_path)
        return std::unexpected(fmt::format("socket path too long: {}", path));
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);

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
    if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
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
    auto* workers = new Workers(access, std::move(handle), std::move(error_reply));
    for (;;) {
        UniqueFd conn(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (conn) {
            workers->submit(std::move(conn));
            continue;
        }
        if (errno == EINTR || errno == ECONNABORTED) continue;
        log_service(fmt::format("pipe accept error: {}", os_error_text(errno)));
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
}

void PipeServer::remove_socket() const {
    ::unlink(path_.c_str());
}

}  // namespace velka::service
