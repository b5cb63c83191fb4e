// `ping_nodes`' probes of 500 loopback targets (450 listening, 25 closed, 25 that neither accept
// nor refuse), from the targets' arrival to the answer, against the 3 s limit of one probe and
// against a loop that probes the same targets one after another (its hanging targets counted at
// the measured time of one hanging probe, so the bench does not wait out 25 limits in a row).
// Prints both ratios and the most threads the process had during the run.
// Target: at most 3.5 s, and no thread per target. Exit code 1 when a target is missed.
#include <fmt/format.h>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <atomic>
#include <chrono>
#include <deque>
#include <filesystem>
#include <thread>
#include <vector>

#include "velka/core/servers/ping.hpp"

namespace {

using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using velka::api::PingTarget;

constexpr int kListening = 450;
constexpr int kClosed = 25;
constexpr int kHanging = 25;
constexpr int kListeners = 10;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

std::size_t thread_count() {
    std::error_code ec;
    std::size_t n = 0;
    for (auto it = std::filesystem::directory_iterator("/proc/self/task", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
        ++n;
    return n;
}

// Accepts and closes every connection on its listeners, on one thread.
class Acceptors {
  public:
    Acceptors() {
        for (int i = 0; i < kListeners; ++i) {
            auto& a =
                acceptors_.emplace_back(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
            accept(a);
        }
        thread_ = std::thread([this] { io_.run(); });
    }
    ~Acceptors() {
        io_.stop();
        thread_.join();
    }
    std::uint16_t port(int i) {
        return acceptors_[static_cast<std::size_t>(i) % kListeners].local_endpoint().port();
    }

  private:
    void accept(tcp::acceptor& a) {
        a.async_accept([this, &a](std::error_code ec, tcp::socket) {
            if (!ec) accept(a);
        });
    }
    asio::io_context io_;
    std::deque<tcp::acceptor> acceptors_;
    std::thread thread_;
};

}  // namespace

int main() {
    Acceptors acceptors;
    asio::io_context io;
    // A listener whose queue is full: further connects hang.
    tcp::acceptor full(io);
    full.open(tcp::v4());
    full.bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    full.listen(0);
    std::deque<tcp::socket> fillers;
    for (int i = 0; i < 2; ++i) {
        // Started, never waited for: once the queue is full a connect hangs.
        fillers.emplace_back(io).async_connect(full.local_endpoint(), [](std::error_code) {});
    }
    // Closed ports: bound, never listening, so nobody else takes them meanwhile.
    std::vector<tcp::acceptor> closed;
    std::vector<PingTarget> targets;
    for (int i = 0; i < kListening; ++i)
        targets.push_back({fmt::format("l{}", i), "127.0.0.1", acceptors.port(i)});
    for (int i = 0; i < kClosed; ++i) {
        auto& c = closed.emplace_back(io);
        c.open(tcp::v4());
        c.bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0));
        targets.push_back({fmt::format("c{}", i), "127.0.0.1", c.local_endpoint().port()});
    }
    for (int i = 0; i < kHanging; ++i)
        targets.push_back({fmt::format("h{}", i), "127.0.0.1", full.local_endpoint().port()});

    std::atomic<bool> running{true};
    std::atomic<std::size_t> most_threads{0};
    std::thread sampler([&] {
        while (running) {
            most_threads = std::max(most_threads.load(), thread_count());
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    const std::size_t threads_before = thread_count();
    const auto start = Clock::now();
    const auto results = velka::core::probe_ping_targets(targets);
    const double at_once = seconds_since(start);
    running = false;
    sampler.join();

    int reached = 0;
    for (const auto& [code, ms] : results) reached += ms >= 0;

    // One after another: the answering targets measured, the hanging ones at one hang's cost.
    const auto connect = velka::core::system_timed_connect();
    const auto seq_start = Clock::now();
    for (const auto& t : targets)
        if (t.code[0] != 'h') connect({t.host, t.port}, std::chrono::milliseconds(3000));
    double sequential = seconds_since(seq_start);
    const auto hang_start = Clock::now();
    connect({targets.back().host, targets.back().port}, std::chrono::milliseconds(3000));
    sequential += kHanging * seconds_since(hang_start);

    fmt::print("ping_nodes_bench: {} targets ({} listening, {} closed, {} hanging), {} reached\n",
               targets.size(), kListening, kClosed, kHanging, reached);
    fmt::print("  at once: {:.3f} s; ratio to the 3 s probe limit {:.3f} (target <= 1.167)\n",
               at_once, at_once / 3.0);
    fmt::print("  one after another: {:.1f} s; ratio at once / one after another {:.4f}\n",
               sequential, at_once / sequential);
    fmt::print("  threads: {} before, at most {} during the run (targets: {})\n", threads_before,
               most_threads.load(), targets.size());
    const bool ok =
        at_once <= 3.5 && reached == kListening && most_threads.load() < threads_before + 16;
    if (!ok) fmt::print("ping_nodes_bench: TARGET MISSED\n");
    return ok ? 0 : 1;
}
