// `status` round trips through the real service (connect, request, reply, close, as the client
// does it) against an echo server on the same kind of socket, measured in the same run:
//   - the echo server is the least a server can do: one long-lived thread in a process of its
//     own that accepts, reads one line, writes it back and closes, on the platform's local
//     socket like the service;
//   - the clients are long-lived threads too, 1, 8 or 64 of them, that take turns between the two
//     servers in short batches, so that both meet the same load of the machine;
//   - targets: the service's rate at least 0.80 of the echo server's with one client and at least
//     0.70 with 8 and 64, and at 64 clients its 99th percentile round trip within 3 times the
//     echo server's;
//   - one client beside 500 idle connections of a hostile user: its median round trip within 2
//     times the figure without them (as root only: the hostile connections are another user's);
//   - one client beside 64 connections of a user the service does not serve, each refused and
//     writing 1 MiB after 1 MiB without pause (connecting again when cut off, so that refusals
//     keep coming), taking turns between the two servers as above once each has been cut off:
//     the service's rate over all its batches at least 0.70 of the echo server's, stalls
//     included (as root only too).
// Prints each figure and ratio with the load average; exit code 1 when a target is missed, 2 when
// the run fails.
//   service_status_bench              the benchmark
//   service_status_bench --echo P     (internal) the echo server on P
//   service_status_bench --hold P N   (internal) holds N unfinished requests to P until killed
//   service_status_bench --stream P N (internal) N refused connections to P that write without
//                                     pause, until killed
#include <fmt/format.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "measure.hpp"
#include "velka/platform/executable_path.hpp"
#include "velka/platform/local_socket.hpp"
#include "velka/platform/process.hpp"

namespace {

namespace fs = std::filesystem;
using velka::bench::Clock;
using velka::bench::load_average;
using velka::bench::median;
using velka::platform::ChildProcess;
using velka::platform::LocalListener;
using velka::platform::LocalStream;

// Replies and requests here are short: the client's and the echo server's reads stop at this.
constexpr std::size_t kMaxLine = 512;
constexpr int kRounds = 41;  // alternating batches of the echo server and the service
constexpr int kHostileConnections = 500;
constexpr const char* kHostileUser = "65534";  // also the user the service serves
constexpr int kStreams = 64;
constexpr const char* kStrangerUser = "65533";

const std::string kStatus = "{\"cmd\":\"status\"}\n";

// Processor time (user and system) of a process and all its threads so far, in microseconds.
double cpu_us(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    const auto close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(text.substr(close + 2));
    std::string skip;
    for (int i = 0; i < 11; ++i) fields >> skip;  // state .. cmajflt
    double utime = 0, stime = 0;
    fields >> utime >> stime;
    return (utime + stime) * 1e6 / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// One round trip as the client makes it; false when anything fails.
bool round_trip(const fs::path& socket, const std::string& line) {
    auto stream = LocalStream::connect(socket, std::nullopt);
    if (!stream || !stream->write_all(line)) return false;
    auto reply = stream->read_line(kMaxLine, std::nullopt);
    return reply && reply->find("\"error\"") == std::string::npos;
}

struct Batch {
    double seconds = 0;
    std::vector<double> latencies_us;
};

// Client threads that live for the whole measurement of one level and run batches on demand, so
// that no batch pays for starting threads.
class ClientPool {
  public:
    explicit ClientPool(int clients) : each_(static_cast<std::size_t>(clients)) {
        for (int c = 0; c < clients; ++c) threads_.emplace_back([this, c] { work(c); });
    }
    ~ClientPool() {
        {
            std::lock_guard lock(mutex_);
            ending_ = true;
        }
        go_.notify_all();
        for (auto& t : threads_) t.join();
    }

    // Every client makes `trips` round trips to `socket`, one after the other.
    Batch run(const fs::path& socket, int trips) {
        std::unique_lock lock(mutex_);
        socket_ = socket;
        trips_ = trips;
        running_ = threads_.size();
        for (auto& v : each_) v.clear();
        const auto start = Clock::now();
        ++batch_;
        go_.notify_all();
        done_.wait(lock, [this] { return running_ == 0; });
        Batch b;
        b.seconds = std::chrono::duration<double>(Clock::now() - start).count();
        if (failed_) {
            fmt::print(stderr, "a round trip to {} failed\n", socket.string());
            std::exit(2);
        }
        for (auto& v : each_) b.latencies_us.insert(b.latencies_us.end(), v.begin(), v.end());
        return b;
    }

  private:
    void work(int c) {
        std::uint64_t seen = 0;
        auto& mine = each_[static_cast<std::size_t>(c)];
        for (;;) {
            fs::path socket;
            int trips = 0;
            {
                std::unique_lock lock(mutex_);
                go_.wait(lock, [&] { return ending_ || batch_ != seen; });
                if (ending_) return;
                seen = batch_;
                socket = socket_;
                trips = trips_;
            }
            bool ok = true;
            for (int i = 0; i < trips && ok; ++i) {
                const auto t = Clock::now();
                ok = round_trip(socket, kStatus);
                mine.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t).count());
            }
            std::lock_guard lock(mutex_);
            failed_ = failed_ || !ok;
            if (--running_ == 0) done_.notify_one();
        }
    }

    std::vector<std::vector<double>> each_;
    std::vector<std::thread> threads_;
    std::mutex mutex_;
    std::condition_variable go_, done_;
    std::uint64_t batch_ = 0;
    std::size_t running_ = 0;
    bool ending_ = false;
    bool failed_ = false;
    fs::path socket_;
    int trips_ = 0;
};

double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

// The least a server can do: accept, read one line, write it back, close; one thread.
[[noreturn]] void echo_server(const fs::path& path) {
    auto listener = LocalListener::claim(path, {});
    if (!listener) {
        fmt::print(stderr, "echo server: cannot listen on {}: {}\n", path.string(),
                   listener.error().message);
        std::exit(2);
    }
    fmt::print("listening\n");
    std::fflush(stdout);
    for (;;) {
        auto conn = listener->accept();
        if (!conn) continue;
        if (auto line = conn->read_line(kMaxLine, std::nullopt))
            (void)conn->write_all(*line + "\n");
    }
}

// Holds `count` connections, each with the start of a line and no end, until it is killed or
// the benchmark has ended.
[[noreturn]] void hold_unfinished(const fs::path& path, int count) {
    const pid_t parent = ::getppid();
    std::vector<LocalStream> held;
    for (int i = 0; i < count; ++i)
        if (auto s = LocalStream::connect(path, std::nullopt); s && s->write_all("{\"cmd\":"))
            held.push_back(std::move(*s));
    fmt::print("held {}\n", held.size());
    std::fflush(stdout);
    while (::getppid() == parent) std::this_thread::sleep_for(std::chrono::seconds(1));
    std::exit(0);
}

// `count` threads, each connecting, reading its refusal and then writing 1 MiB after 1 MiB without
// pause until the service ends the connection, and connecting again; until it is killed or the
// benchmark has ended. Says so once each has been cut off and refused again.
[[noreturn]] void stream_refused(const fs::path& path, int count) {
    const pid_t parent = ::getppid();
    const std::string chunk(1024 * 1024, 'x');
    std::mutex mutex;
    std::condition_variable all_again;
    int again = 0;
    for (int i = 0; i < count; ++i)
        std::thread([&] {
            for (int refusals = 1;; ++refusals) {
                auto s = LocalStream::connect(path, std::nullopt);
                if (!s || !s->read_line(kMaxLine, std::nullopt)) continue;
                if (refusals == 2) {
                    std::lock_guard lock(mutex);
                    if (++again == count) all_again.notify_one();
                }
                while (s->write_all(chunk)) {
                }
            }
        }).detach();
    {
        std::unique_lock lock(mutex);
        all_again.wait(lock, [&] { return again == count; });
    }
    fmt::print("streaming {}, each refused again\n", count);
    std::fflush(stdout);
    while (::getppid() == parent) std::this_thread::sleep_for(std::chrono::seconds(1));
    std::exit(0);
}

std::unique_ptr<ChildProcess> start(std::vector<std::string> argv, bool own_group = true) {
    velka::platform::SpawnOptions o;
    o.argv = std::move(argv);
    o.own_process_group = own_group;
    o.die_with_parent = true;
    o.pipe_stderr = false;
    auto child = velka::platform::system_process_runner().spawn(o);
    if (!child) {
        fmt::print(stderr, "cannot start {}: {}\n", o.argv[0], child.error());
        std::exit(2);
    }
    return std::move(*child);
}

// The first line a child writes: it says it is ready.
std::string first_line(ChildProcess& child) {
    const auto out = child.take_stdout();
    std::string line;
    char c;
    while (line.size() < 256) {
        std::span<char> one(&c, 1);
        const auto n = velka::platform::read_output(out, one);
        if (!n || *n == 0 || c == '\n') break;
        line.push_back(c);
    }
    return line;
}

struct Level {
    int clients;
    double target;
};

// The two servers measured in alternating batches of `trips` round trips per client.
struct Comparison {
    double echo_rate = 0, service_rate = 0;  // round trips per second
    double ratio = 0;                        // median of the batches' ratios of rates
    double echo_p99 = 0, service_p99 = 0;    // microseconds
    double echo_max = 0, service_max = 0;    // microseconds
    double echo_cpu = 0, service_cpu = 0;    // microseconds of processor time per round trip
};

Comparison compare(ClientPool& pool, int clients, int trips, const fs::path& echo_path,
                   int echo_pid, const fs::path& service_path, int service_pid) {
    (void)pool.run(echo_path, trips);  // warm both up
    (void)pool.run(service_path, trips);
    std::vector<double> ratios, echo_lat, svc_lat;
    double echo_s = 0, svc_s = 0;
    const double echo_cpu0 = cpu_us(echo_pid), svc_cpu0 = cpu_us(service_pid);
    for (int r = 0; r < kRounds; ++r) {
        // Short alternating batches see the same load of the machine; the median of their
        // ratios resists moments when other work takes the processors. Who goes first
        // alternates too.
        const bool echo_first = r % 2 == 0;
        const auto first = pool.run(echo_first ? echo_path : service_path, trips);
        const auto second = pool.run(echo_first ? service_path : echo_path, trips);
        const Batch& e = echo_first ? first : second;
        const Batch& s = echo_first ? second : first;
        ratios.push_back(e.seconds / s.seconds);
        echo_s += e.seconds;
        svc_s += s.seconds;
        echo_lat.insert(echo_lat.end(), e.latencies_us.begin(), e.latencies_us.end());
        svc_lat.insert(svc_lat.end(), s.latencies_us.begin(), s.latencies_us.end());
    }
    const double n = static_cast<double>(kRounds) * clients * trips;
    return {n / echo_s,
            n / svc_s,
            median(ratios),
            percentile(echo_lat, 0.99),
            percentile(svc_lat, 0.99),
            percentile(echo_lat, 1),
            percentile(svc_lat, 1),
            (cpu_us(echo_pid) - echo_cpu0) / n,
            (cpu_us(service_pid) - svc_cpu0) / n};
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "--echo") == 0) echo_server(argv[2]);
    if (argc == 4 && std::strcmp(argv[1], "--hold") == 0)
        hold_unfinished(argv[2], std::atoi(argv[3]));
    if (argc == 4 && std::strcmp(argv[1], "--stream") == 0)
        stream_refused(argv[2], std::atoi(argv[3]));

    char tmpl[] = "/tmp/velka-bench-XXXXXX";
    static const fs::path root = ::mkdtemp(tmpl);
    // Also when a failed run ends the program from deep inside.
    std::atexit([] {
        std::error_code ec;
        fs::remove_all(root, ec);
    });
    fs::permissions(root, fs::perms(0755));
    const fs::path self = velka::platform::current_executable();

    // A process of its own, like the service, so that both pay the same switches between
    // processes.
    const auto echo_path = root / "echo.sock";
    auto echo = start({self.string(), "--echo", echo_path.string()});
    if (first_line(*echo) != "listening") return 2;

    const auto service_path = root / "service.sock";
    velka::platform::SpawnOptions o;
    o.argv = {VELKA_SERVICE_BIN};
    o.extra_env = {{"VELKA_SOCKET_PATH", service_path.string()},
                   {"VELKA_SERVICE_DIR", (root / "service").string()},
                   {"VELKA_CLIENT_UID", kHostileUser},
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
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (!round_trip(service_path, "{\"cmd\":\"ping\"}\n")) {
        if (Clock::now() > deadline) {
            fmt::print(stderr, "the service does not answer on {}\n", service_path.string());
            return 2;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }

    bool met = true;
    fmt::print("load average at start: {}\n", load_average());
    // Beside the rates, the processor time each server spends on a round trip, which the load of
    // the machine moves far less.
    fmt::print("{:>8} {:>12} {:>12} {:>6} {:>7} {:>10} {:>10} {:>6} {:>9} {:>9}  {}\n", "clients",
               "echo rt/s", "service rt/s", "ratio", "target", "echo p99", "svc p99", "ratio",
               "echo cpu", "svc cpu", "load average");
    for (const Level level : {Level{1, 0.8}, Level{8, 0.7}, Level{64, 0.7}}) {
        const int clients = level.clients;
        const int trips = std::max(10, 600 / clients);
        ClientPool pool(clients);
        const auto c =
            compare(pool, clients, trips, echo_path, echo->pid(), service_path, (*service)->pid());
        fmt::print(
            "{:>8} {:>12.0f} {:>12.0f} {:>6.2f} {:>7} {:>8.0f}us {:>8.0f}us {:>6.2f} {:>7.1f}us "
            "{:>7.1f}us  {}\n",
            clients, c.echo_rate, c.service_rate, c.ratio, fmt::format(">={:.2f}", level.target),
            c.echo_p99, c.service_p99, c.service_p99 / c.echo_p99, c.echo_cpu, c.service_cpu,
            load_average());
        met = met && c.ratio >= level.target && (clients != 64 || c.service_p99 <= 3 * c.echo_p99);
    }
    fmt::print("targets: rate ratio as shown at each level; p99 ratio at most 3.00 at 64\n");

    if (::geteuid() != 0) {
        fmt::print("hostile connections: skipped (needs root to hold them as another user)\n");
    } else {
        ClientPool one(1);
        const auto honest = [&] { return median(one.run(service_path, 2000).latencies_us); };
        const double before = honest();
        // As another user: the service counts connections by user.
        auto hostile = start({"setpriv", "--reuid", kHostileUser, "--regid", kHostileUser,
                              "--clear-groups", self.string(), "--hold", service_path.string(),
                              std::to_string(kHostileConnections)});
        const std::string held = first_line(*hostile);
        const double loaded = honest();
        hostile.reset();
        const double after = honest();
        const double unloaded = (before + after) / 2;
        fmt::print(
            "honest client beside {} ({}): median {:.0f}us against {:.0f}us alone, ratio {:.2f} "
            "(target at most 2.00); load average {}\n",
            kHostileConnections, held, loaded, unloaded, loaded / unloaded, load_average());
        met = met && loaded <= 2 * unloaded;

        // Refused connections that write without pause hold up nobody: beside them, the service
        // against the echo server, which they do not reach, under the same load of the machine.
        auto streams =
            start({"setpriv", "--reuid", kStrangerUser, "--regid", kStrangerUser, "--clear-groups",
                   self.string(), "--stream", service_path.string(), std::to_string(kStreams)});
        const std::string streaming = first_line(*streams);
        // Batches long enough that the measurement spans a few lingers' ends, and so refusals.
        const auto c =
            compare(one, 1, 1500, echo_path, echo->pid(), service_path, (*service)->pid());
        streams.reset();
        // Over all batches: a stall of the service is what is measured here, not noise.
        const double ratio = c.service_rate / c.echo_rate;
        fmt::print(
            "honest client beside {} refused connections writing without pause ({}): {:.0f} rt/s "
            "against the echo server's {:.0f}, ratio {:.2f} (target at least 0.70); slowest round "
            "trip {:.1f}ms against {:.1f}ms; load average {}\n",
            kStreams, streaming, c.service_rate, c.echo_rate, ratio, c.service_max / 1000,
            c.echo_max / 1000, load_average());
        met = met && ratio >= 0.7;
    }

    service->reset();
    echo.reset();
    return met ? 0 : 1;
}
