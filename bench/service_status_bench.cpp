// Requests per second of `status` through the real service (connect, request, reply, close, as
// the client does it) against a minimal echo server on the same kind of socket. Target: the
// service reaches at least half the echo server's rate. Exit code 1 when it does not.
#include <fmt/format.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "velka/platform/local_socket.hpp"
#include "velka/platform/process.hpp"

namespace {

using velka::platform::LocalListener;
using velka::platform::LocalStream;
using Clock = std::chrono::steady_clock;

// Replies and requests here are short: the client's and the echo server's reads stop at this.
constexpr std::size_t kMaxLine = 512;

constexpr int kBatches = 51;
constexpr int kBatch = 100;

// One round trip as the client makes it; false when anything fails.
bool round_trip(const std::filesystem::path& socket, const std::string& line) {
    auto stream = LocalStream::connect(socket, std::nullopt);
    return stream && stream->write_all(line) && stream->read_line(kMaxLine, std::nullopt);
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
[[noreturn]] void echo_server(LocalListener& listener) {
    for (;;) {
        auto conn = listener.accept();
        if (!conn) continue;
        if (auto line = conn->read_line(kMaxLine, std::nullopt))
            (void)conn->write_all(*line + "\n");
    }
}

}  // namespace

int main() {
    char tmpl[] = "/tmp/velka-bench-XXXXXX";
    const std::filesystem::path root = ::mkdtemp(tmpl);

    const auto echo_path = root / "echo.sock";
    // Held until the end: dropping it removes the socket file the echo server listens on.
    auto listener = LocalListener::claim(echo_path, {});
    if (!listener) {
        fmt::print(stderr, "echo server: cannot listen on {}: {}\n", echo_path.string(),
                   listener.error().message);
        return 2;
    }
    // A process of its own, like the service, so that both pay the same switches between
    // processes.
    const pid_t echo_pid = ::fork();
    if (echo_pid == 0) echo_server(*listener);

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
