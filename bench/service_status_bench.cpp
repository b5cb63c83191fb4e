// Requests per second of `status` through the real service (connect, request, reply, close, as
// the client does it) against a minimal echo server on the same kind of socket. Target: the
// service reaches at least half the echo server's rate. Exit code 1 when it does not.
#include <fmt/format.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "velka/platform/process.hpp"
#include "velka/platform/unique_fd.hpp"
#include "velka/platform/unix_socket_address.hpp"

namespace {

using velka::platform::UniqueFd;
using Clock = std::chrono::steady_clock;

constexpr int kBatches = 51;
constexpr int kBatch = 100;

// One round trip as the client makes it; false when anything fails.
bool round_trip(const std::filesystem::path& socket, const std::string& line) {
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const auto addr = velka::platform::unix_socket_address(socket).value();
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
        return false;
    if (::send(fd.get(), line.data(), line.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(line.size()))
        return false;
    char buf[512];
    size_t got = 0;
    for (;;) {
        const ssize_t n = ::read(fd.get(), buf + got, sizeof buf - got);
        if (n <= 0) return false;
        got += static_cast<size_t>(n);
        if (std::memchr(buf, '\n', got)) return true;
        if (got == sizeof buf) return false;
    }
}

// Seconds taken by `rounds` round trips of `status`.
double seconds_for(const std::filesystem::path& socket, int rounds) {
    const std::string line = "{\"cmd\":\"status\"}\n";
    const auto start = Clock::now();
    for (int i = 0; i < rounds; ++i)
        if (!round_trip(socket, line)) {
            fmt::print(stderr, "round trip to {} failed\n", socket.string());
            std::exit(2);
        }
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The least a server can do: accept, read one line, write it back, close.
[[noreturn]] void echo_server(int listener) {
    for (;;) {
        UniqueFd conn(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
        if (!conn) continue;
        char buf[512];
        size_t got = 0;
        ssize_t n;
        while (got < sizeof buf && (n = ::read(conn.get(), buf + got, sizeof buf - got)) > 0) {
            got += static_cast<size_t>(n);
            if (std::memchr(buf, '\n', got)) break;
        }
        (void)::send(conn.get(), buf, got, MSG_NOSIGNAL);
    }
}

}  // namespace

int main() {
    char tmpl[] = "/tmp/velka-bench-XXXXXX";
    const std::filesystem::path root = ::mkdtemp(tmpl);

    const auto echo_path = root / "echo.sock";
    UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const auto addr = velka::platform::unix_socket_address(echo_path).value();
    if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener.get(), SOMAXCONN) != 0) {
        fmt::print(stderr, "echo server: cannot listen on {}\n", echo_path.string());
        return 2;
    }
    // A process of its own, like the service, so that both pay the same switches between
    // processes.
    const pid_t echo_pid = ::fork();
    if (echo_pid == 0) echo_server(listener.get());
    listener.reset();

    velka::platform::SpawnOptions o;
    o.argv = {VELKA_SERVICE_BIN};
    o.extra_env = {{"VELKA_SOCKET_PATH", (root / "service.sock").string()},
                   {"VELKA_SERVICE_DIR", (root / "service").string()},
                   {"VELKA_FIREWALL", "dry-run"}};
    o.own_process_group = true;
    o.die_with_parent = true;
    o.pipe_stdout = false;
    o.pipe_stderr = false;
    auto service = velka::platform::system_process_runner().spawn(o);
    if (!service) {
        fmt::print(stderr, "cannot start the service: {}\n", service.error());
        return 2;
    }
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (!round_trip(root / "service.sock", "{\"cmd\":\"ping\"}\n") && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));

    // Short alternating batches, so that both servers see the same load of the machine; the
    // median of the batch ratios resists the moments when other work takes the processors.
    seconds_for(echo_path, kBatch);
    seconds_for(root / "service.sock", kBatch);
    double echo_seconds = 0, service_seconds = 0;
    std::vector<double> ratios;
    for (int i = 0; i < kBatches; ++i) {
        const double e = seconds_for(echo_path, kBatch);
        const double v = seconds_for(root / "service.sock", kBatch);
        echo_seconds += e;
        service_seconds += v;
        ratios.push_back(e / v);
    }
    std::sort(ratios.begin(), ratios.end());
    const double echo = kBatches * kBatch / echo_seconds;
    const double svc = kBatches * kBatch / service_seconds;
    const double ratio = ratios[ratios.size() / 2];
    fmt::print("echo server:       {:10.0f} requests/s\n", echo);
    fmt::print("velka-vpn-service: {:10.0f} requests/s (status)\n", svc);
    fmt::print("ratio (median of {} batches): {:.2f} (target at least 0.50)\n", kBatches, ratio);

    service->reset();
    ::kill(echo_pid, SIGKILL);
    ::waitpid(echo_pid, nullptr, 0);
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
    return ratio >= 0.5 ? 0 : 1;
}
