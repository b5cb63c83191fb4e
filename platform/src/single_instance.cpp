#include "velka/platform/single_instance.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <thread>

#include "velka/platform/os_error.hpp"
#include "velka/platform/unique_fd.hpp"
#include "velka/platform/unix_socket_address.hpp"

namespace velka::platform {
namespace {

// Arguments of a launch are small; anything larger is not a launch of ours.
constexpr std::size_t kMaxMessage = 1 << 20;
constexpr int kReadTimeoutMs = 2000;

// The socket's folder must be this user's alone, or another user could answer in our place.
std::expected<void, std::string> private_folder(const std::filesystem::path& dir) {
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        return std::unexpected(
            fmt::format("cannot create {}: {}", dir.native(), os_error_text(errno)));
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0)
        return std::unexpected(
            fmt::format("cannot inspect {}: {}", dir.native(), os_error_text(errno)));
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 077) != 0)
        return std::unexpected(
            fmt::format("{} is not a private folder of this user", dir.native()));
    return {};
}

// Working folder and arguments, each followed by a NUL (they can hold no NUL themselves).
std::string encode(const InstanceArgs& a) {
    std::string out = a.working_dir;
    out.push_back('\0');
    for (const auto& arg : a.args) {
        out += arg;
        out.push_back('\0');
    }
    return out;
}

std::optional<InstanceArgs> decode(std::string_view bytes) {
    if (bytes.empty() || bytes.back() != '\0') return std::nullopt;
    InstanceArgs out;
    bool first = true;
    while (!bytes.empty()) {
        const std::size_t end = bytes.find('\0');
        std::string piece(bytes.substr(0, end));
        if (first)
            out.working_dir = std::move(piece);
        else
            out.args.push_back(std::move(piece));
        first = false;
        bytes.remove_prefix(end + 1);
    }
    return out;
}

bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Reads until the peer closes its side; nothing on a time-out, an error or an oversized message.
std::optional<std::string> read_to_end(int fd) {
    std::string data;
    char buf[4096];
    while (true) {
        pollfd p{fd, POLLIN, 0};
        const int r = ::poll(&p, 1, kReadTimeoutMs);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return std::nullopt;
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) return data;
        data.append(buf, static_cast<std::size_t>(n));
        if (data.size() > kMaxMessage) return std::nullopt;
    }
}

bool same_user_peer(int fd) {
    ucred cred{};
    socklen_t len = sizeof cred;
    return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::getuid();
}

class Listener final : public SingleInstance {
  public:
    Listener(std::filesystem::path socket_path, UniqueFd lock, UniqueFd listen_fd, UniqueFd wake_r,
             UniqueFd wake_w, SecondInstanceHandler handler)
        : socket_path_(std::move(socket_path)),
          lock_(std::move(lock)),
          listen_(std::move(listen_fd)),
          wake_r_(std::move(wake_r)),
          wake_w_(std::move(wake_w)),
          handler_(std::move(handler)),
          thread_([this] { run(); }) {}

    ~Listener() override {
        const char stop = 1;
        while (::write(wake_w_.get(), &stop, 1) < 0 && errno == EINTR) {
        }
        thread_.join();
        // The socket goes before the lock, so a newcomer that wins the lock finds no stale socket
        // of ours to talk to.
        ::unlink(socket_path_.c_str());
    }

  private:
    void run() {
        while (true) {
            pollfd fds[2] = {{listen_.get(), POLLIN, 0}, {wake_r_.get(), POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (fds[1].revents != 0) return;
            UniqueFd conn(::accept4(listen_.get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (!conn || !same_user_peer(conn.get())) continue;
            auto bytes = read_to_end(conn.get());
            if (!bytes) continue;
            auto args = decode(*bytes);
            if (!args) continue;
            // The acknowledgement lets the later launch end knowing its arguments arrived.
            write_all(conn.get(), "1");
            conn.reset();
            handler_(std::move(*args));
        }
    }

    std::filesystem::path socket_path_;
    UniqueFd lock_;
    UniqueFd listen_;
    UniqueFd wake_r_;
    UniqueFd wake_w_;
    SecondInstanceHandler handler_;
    std::thread thread_;
};

std::expected<std::unique_ptr<SingleInstance>, std::string> become_first(
    const std::filesystem::path& socket_path, const sockaddr_un& addr, UniqueFd lock,
    SecondInstanceHandler handler) {
    ::unlink(socket_path.c_str());  // left by a first instance that died
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return std::unexpected(os_error_text(errno));
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd.get(), 16) != 0)
        return std::unexpected(
            fmt::format("cannot listen on {}: {}", socket_path.native(), os_error_text(errno)));
    int wake[2];
    if (::pipe2(wake, O_CLOEXEC) != 0) return std::unexpected(os_error_text(errno));
    return std::make_unique<Listener>(socket_path, std::move(lock), std::move(fd),
                                      UniqueFd(wake[0]), UniqueFd(wake[1]), std::move(handler));
}

// True when the running instance took the message and acknowledged it.
bool hand_over(const sockaddr_un& addr, const std::string& message) {
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return false;
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
        return false;
    if (!write_all(fd.get(), message) || ::shutdown(fd.get(), SHUT_WR) != 0) return false;
    const auto ack = read_to_end(fd.get());
    return ack && *ack == "1";
}

}  // namespace

std::filesystem::path default_instance_socket_path() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime && runtime[0] == '/')
        return std::filesystem::path(runtime) / "velka-vpn" / "instance.sock";
    return std::filesystem::path(fmt::format("/tmp/velka-vpn-{}", ::getuid())) / "instance.sock";
}

std::expected<std::unique_ptr<SingleInstance>, std::string> claim_single_instance(
    const std::filesystem::path& socket_path, const InstanceArgs& mine,
    SecondInstanceHandler on_second, std::chrono::milliseconds patience) {
    auto addr = unix_socket_address(socket_path);
    if (!addr) return std::unexpected(addr.error());
    if (auto ok = private_folder(socket_path.parent_path()); !ok)
        return std::unexpected(ok.error());

    const std::filesystem::path lock_path = socket_path.native() + ".lock";
    UniqueFd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!lock)
        return std::unexpected(
            fmt::format("cannot open {}: {}", lock_path.native(), os_error_text(errno)));

    const std::string message = encode(mine);
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (true) {
        if (::flock(lock.get(), LOCK_EX | LOCK_NB) == 0)
            return become_first(socket_path, *addr, std::move(lock), std::move(on_second));
        if (errno != EWOULDBLOCK && errno != EINTR)
            return std::unexpected(
                fmt::format("cannot lock {}: {}", lock_path.native(), os_error_text(errno)));
        if (hand_over(*addr, message)) return std::unique_ptr<SingleInstance>();
        if (std::chrono::steady_clock::now() >= deadline)
            return std::unexpected("the running instance does not answer");
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

}  // namespace velka::platform
