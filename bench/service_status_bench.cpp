// `status` round trips through the real service (connect, request, reply, close, as the client
// does it) against a one-thread echo server on the same kind of socket, measured in the same run:
//   - with 1, 8 and 64 clients at once: the service's rate at least 0.5 of the echo server's,
//     and at 64 clients its 99th percentile round trip within 3 times the echo server's;
//   - one client beside 500 idle connections of a hostile user: its median round trip within 2
//     times the figure without them (as root only: the hostile connections are another user's).
// Prints each figure and ratio; exit code 1 when a target is missed, 2 when the run fails.
#include <fmt/format.h>
#include <grp.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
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
constexpr int kRounds = 15;  // alternating batches of the echo server and the service
constexpr int kHostileConnections = 500;
constexpr unsigned kHostileUser = 65534;

const std::string kStatus = "{\"cmd\":\"status\"}\n";

// One round trip as the client makes it; false when anything fails.
bool round_trip(const std::filesystem::path& socket, const std::string& line) {
    auto stream = LocalStream::connect(socket, std::nullopt);
    if (!stream || !stream->write_all(line)) return false;
    auto reply = stream->read_line(kMaxLine, std::nullopt);
    return reply && reply->find("\"error\"") == std::string::npos;
}

struct Batch {
    double seconds = 0;
    std::vector<double> latencies_us;
};

// `clients` threads, each making `trips` round trips one after the other.
Batch run_batch(const std::filesystem::path& socket, int clients, int trips) {
    std::vector<std::vector<double>> each(static_cast<std::size_t>(clients));
    std::atomic<bool> failed{false};
    const auto start = Clock::now();
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c)
        threads.emplace_back([&, c] {
            auto& mine = each[static_cast<std::size_t>(c)];
            for (int i = 0; i < trips && !failed; ++i) {
                const auto t = Clock::now();
                if (!round_trip(socket, kStatus)) failed = true;
                mine.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t).count());
            }
        });
    for (auto& t : threads) t.join();
    if (failed) {
        fmt::print(stderr, "a round trip to {} failed\n", socket.string());
        std::exit(2);
    }
    Batch b;
    b.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    for (auto& v : each) b.latencies_us.insert(b.latencies_us.end(), v.begin(), v.end());
    return b;
}

double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

double median(std::vector<double> v) {
    return percentile(std::move(v), 0.5);
}

// The least a server can do: accept, read one line, write it back, close; one thread.
[[noreturn]] void echo_server(LocalListener& listener) {
    for (;;) {
        auto conn = listener.accept();
        if (!conn) continue;
        if (auto line = conn->read_line(kMaxLine, std::nullopt))
            (void)conn->write_all(*line + "\n");
    }
}

// Holds `count` connections to the service as `uid`, each with the start of a line and no end,
// until it is killed; a fork of a threaded process, so system calls only.
pid_t hold_idle_connections(const std::filesystem::path& socket, int count, unsigned uid) {
    const std::string path = socket.string();
    const pid_t pid = ::fork();
    if (pid != 0) return pid;
    const gid_t groups[1] = {uid};
    if (::setgroups(1, groups) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(3);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    for (int i = 0; i < count; ++i) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0)
            (void)::send(fd, "{\"cmd\":", 7, MSG_NOSIGNAL);
    }
    for (;;) ::pause();
}

}  // namespace

int main() {
    char tmpl[] = "/tmp/velka-bench-XXXXXX";
    const std::filesystem::path root = ::mkdtemp(tmpl);
    std::filesystem::permissions(root, std::filesystem::perms(0755));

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

    const auto service_path = root / "service.sock";
    velka::platform::SpawnOptions o;
    o.argv = {VELKA_SERVICE_BIN};
    o.extra_env = {{"VELKA_SOCKET_PATH", service_path.string()},
                   {"VELKA_SERVICE_DIR", (root / "service").string()},
                   {"VELKA_CLIENT_UID", std::to_string(kHostileUser)},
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
    while (!round_trip(service_path, "{\"cmd\":\"ping\"}\n") && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));

    bool met = true;
    fmt::print("{:>8} {:>12} {:>12} {:>6} {:>10} {:>10} {:>6}\n", "clients", "echo rt/s",
               "service rt/s", "ratio", "echo p99", "svc p99", "ratio");
    for (const int clients : {1, 8, 64}) {
        const int trips = std::max(10, 800 / clients);
        (void)run_batch(echo_path, clients, trips);  // warm both up
        (void)run_batch(service_path, clients, trips);
        std::vector<double> ratios, echo_lat, svc_lat;
        double echo_s = 0, svc_s = 0;
        for (int r = 0; r < kRounds; ++r) {
            // Short alternating batches see the same load of the machine; the median of their
            // ratios resists moments when other work takes the processors.
            const auto e = run_batch(echo_path, clients, trips);
            const auto s = run_batch(service_path, clients, trips);
            ratios.push_back(e.seconds / s.seconds);
            echo_s += e.seconds;
            svc_s += s.seconds;
            echo_lat.insert(echo_lat.end(), e.latencies_us.begin(), e.latencies_us.end());
            svc_lat.insert(svc_lat.end(), s.latencies_us.begin(), s.latencies_us.end());
        }
        const double n = static_cast<double>(kRounds) * clients * trips;
        const double ratio = median(ratios);
        const double echo_p99 = percentile(echo_lat, 0.99);
        const double svc_p99 = percentile(svc_lat, 0.99);
        fmt::print("{:>8} {:>12.0f} {:>12.0f} {:>6.2f} {:>8.0f}us {:>8.0f}us {:>6.2f}\n", clients,
                   n / echo_s, n / svc_s, ratio, echo_p99, svc_p99, svc_p99 / echo_p99);
        met = met && ratio >= 0.5 && (clients != 64 || svc_p99 <= 3 * echo_p99);
    }
    fmt::print("targets: rate ratio at least 0.50 at each level; p99 ratio at most 3.00 at 64\n");

    if (::geteuid() != 0) {
        fmt::print("hostile connections: skipped (needs root to hold them as another user)\n");
    } else {
        const auto honest = [&] { return median(run_batch(service_path, 1, 2000).latencies_us); };
        const double before = honest();
        const pid_t hostile =
            hold_idle_connections(service_path, kHostileConnections, kHostileUser);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));  // all connected
        const double loaded = honest();
        ::kill(hostile, SIGKILL);
        ::waitpid(hostile, nullptr, 0);
        const double after = honest();
        const double unloaded = (before + after) / 2;
        fmt::print(
            "honest client beside {} hostile idle connections: median {:.0f}us against "
            "{:.0f}us alone, ratio {:.2f} (target at most 2.00)\n",
            kHostileConnections, loaded, unloaded, loaded / unloaded);
        met = met && loaded <= 2 * unloaded;
    }

    service->reset();
    ::kill(echo_pid, SIGKILL);
    ::waitpid(echo_pid, nullptr, 0);
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
    return met ? 0 : 1;
}
