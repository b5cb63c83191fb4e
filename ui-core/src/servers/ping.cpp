/*
 * Measures how long TCP connects take and turns the results into JSON. ProbeRun drives timers and
 * sockets on the calling thread, while names are looked up on LookupThreads, which post their
 * addresses back to that thread; probe state therefore needs no lock. Results keep the order of
 * the targets, with -1 for no connection. Both the list probe and the single timed connect go
 * through probe_all and block until it ends.
 */
#include "velka/core/servers/ping.hpp"

#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/address.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <charconv>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "velka/common/json_writer.hpp"
#include "velka/platform/host_resolver.hpp"

namespace velka::core {
namespace {

using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using Addresses = std::expected<std::vector<std::string>, std::string>;

// At most this many names are looked up at once; further ones wait for a free thread.
constexpr std::size_t kMaxLookupThreads = 64;

// Runs name lookups on threads of their own, so that one slow name never holds up another.
// Lookups return by their limit, so the destructor's join is bounded by the longest limit.
class LookupThreads {
  public:
    using Job = std::function<void()>;

    ~LookupThreads() { join(); }

    // The threads are taken out under the lock but joined outside it, because workers need mutex_
    // to fetch a job or to leave. A second call, as from the destructor, finds nothing to join.
    void join() {
        std::vector<std::thread> threads;
        {
            std::lock_guard lock(mutex_);
            threads.swap(threads_);
        }
        for (auto& t : threads) t.join();
    }

    void submit(Job job) {
        std::lock_guard lock(mutex_);
        // A queued job cannot be stranded: a worker tests the queue under this same mutex before
        // it gives up its place.
        if (active_ == kMaxLookupThreads) {
            queue_.push_back(std::move(job));
            return;
        }
        // Counts working threads, not entries of threads_, where finished threads stay until join.
        ++active_;
        threads_.emplace_back([this, first = std::move(job)]() mutable { work(std::move(first)); });
    }

  private:
    void work(Job job) {
        for (;;) {
            // Runs without the lock, so jobs proceed in parallel. A job must not throw, since an
            // exception leaving a thread ends the program.
            job();
            std::lock_guard lock(mutex_);
            if (queue_.empty()) {
                --active_;
                return;
            }
            job = std::move(queue_.front());
            queue_.pop_front();
        }
    }

    std::mutex mutex_;
    std::deque<Job> queue_;
    std::size_t active_ = 0;
    std::vector<std::thread> threads_;
};

// One run of probes on one io_context, driven by the calling thread.
class ProbeRun {
  public:
    // Targets and options are referred to, not copied, and must outlive the run. Starting every
    // latency at -1 means a target without a result reads as failed.
    ProbeRun(std::span<const HostPort> targets, const PingOptions& options)
        : targets_(targets), options_(options), latency_(targets.size(), -1) {}

    // For one use only: the result is moved out at the end.
    std::vector<std::int64_t> run() {
        start_more();
        io_.run();
        // Lookups that ended after their probe's limit still post their outcome: let them land
        // (and be ignored) before the probes go.
        lookups_.join();
        // An io_context that ran out of work stays stopped; without restart() the second run would
        // return at once.
        io_.restart();
        io_.run();
        return std::move(latency_);
    }

  private:
    struct Probe {
        explicit Probe(asio::io_context& io) : socket(io), timer(io) {}
        tcp::socket socket;
        asio::steady_timer timer;
        // Taken before the name lookup, so the limit and the reported latency cover both lookup
        // and connect.
        Clock::time_point start = Clock::now();
        bool done = false;
    };
    using ProbePtr = std::shared_ptr<Probe>;

    // Called at the beginning and after each finished probe, it keeps at most max_in_flight probes
    // open. That value must be above zero, or no probe starts.
    void start_more() {
        while (in_flight_ < options_.max_in_flight && next_ < targets_.size()) start(next_++);
    }

    void start(std::size_t i) {
        ++in_flight_;
        auto probe = std::make_shared<Probe>(io_);
        probe->timer.expires_at(probe->start + options_.limit);
        // Besides enforcing the limit, the pending timer keeps io_.run() from returning while a
        // lookup is on another thread, where io_ sees no work. A cancelled timer arrives with an
        // error and is ignored.
        probe->timer.async_wait([this, probe, i](std::error_code ec) {
            if (!ec) finish(*probe, i, -1);
        });
        const HostPort& target = targets_[i];
        std::error_code ec;
        const auto literal = asio::ip::make_address(target.host, ec);
        if (!ec) {
            // A literal address needs no lookup thread.
            connect(probe, i, {tcp::endpoint(literal, target.port)});
            return;
        }
        const auto deadline = probe->start + options_.limit;
        lookups_.submit([this, probe, i, target, deadline] {
            // Measured when the job begins, so time in the queue counts: with a limit of 1000 ms
            // and 300 ms queued, the lookup gets 700. The lookup function is called from several
            // threads at once and must allow that.
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            Addresses found = left.count() > 0
                                  ? options_.lookup(target.host, target.port, left)
                                  : Addresses(std::unexpected(std::string("time-out")));
            asio::post(io_, [this, probe, i, port = target.port, found = std::move(found)] {
                // The timer may have ended the probe already; connecting now would reopen its
                // closed socket.
                if (probe->done) return;
                std::vector<tcp::endpoint> endpoints;
                if (found) {
                    for (const auto& text : *found) {
                        std::error_code bad;
                        const auto address = asio::ip::make_address(text, bad);
                        // Addresses that do not parse are skipped; the probe fails only when none
                        // is left.
                        if (!bad) endpoints.emplace_back(address, port);
                    }
                }
                if (endpoints.empty()) return finish(*probe, i, -1);
                connect(probe, i, std::move(endpoints));
            });
        });
    }

    void connect(const ProbePtr& probe, std::size_t i, std::vector<tcp::endpoint> endpoints) {
        // Endpoints are tried in order until one connects, and the time lost on failed ones is
        // part of the latency.
        asio::async_connect(probe->socket, endpoints,
                            [this, probe, i](std::error_code ec, const tcp::endpoint&) {
                                finish(*probe, i, ec ? -1 : whole_ms(Clock::now() - probe->start));
                            });
    }

    // The first outcome wins. Cancelling the timer and closing the socket make the other handlers
    // complete later, and the done flag stops them from counting the probe twice. The freed place
    // is then given to the next target.
    void finish(Probe& probe, std::size_t i, std::int64_t latency) {
        if (probe.done) return;
        probe.done = true;
        latency_[i] = latency;
        probe.timer.cancel();
        std::error_code ignored;
        probe.socket.close(ignored);
        --in_flight_;
        start_more();
    }

    std::span<const HostPort> targets_;
    const PingOptions& options_;
    std::vector<std::int64_t> latency_;
    std::size_t next_ = 0;
    std::size_t in_flight_ = 0;
    // Before the lookup threads: they post into it, so they must end first.
    asio::io_context io_;
    LookupThreads lookups_;
};

std::vector<std::int64_t> probe_all(std::span<const HostPort> targets, const PingOptions& options) {
    return ProbeRun(targets, options).run();
}

}  // namespace

std::int64_t whole_ms(std::chrono::steady_clock::duration elapsed) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed - seconds);
    // Fractions are cut off: 1.2349 s is 1 s and 234.9 ms, giving 1234. A connect under one
    // millisecond gives 0, which stays distinct from -1.
    return seconds.count() * 1000 + nanos.count() / 1'000'000;
}

std::optional<HostPort> parse_host_port(std::string_view text) {
    // The last colon splits the text, so "[::1]:443" gives host "::1" and port 443.
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    std::string_view host = text.substr(0, colon);
    const std::string_view port_text = text.substr(colon + 1);
    if (host.front() == '[') {
        // Fewer than three characters means "[]", an empty host.
        if (host.size() < 3 || host.back() != ']') return std::nullopt;
        host = host.substr(1, host.size() - 2);
    } else if (host.find(':') != std::string_view::npos) {
        return std::nullopt;  // an IPv6 literal must be bracketed
    }
    std::uint16_t port = 0;
    const auto [end, ec] =
        std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    // The whole rest must be a number that fits 16 bits: "80x" stops early, "65536" is out of
    // range, and an empty port is refused. Port 0 passes.
    if (ec != std::errc() || end != port_text.data() + port_text.size() || port_text.empty())
        return std::nullopt;
    return HostPort{std::string(host), port};
}

NameLookup system_name_lookup() {
    // Lookups of the probes are many and short-lived: a resolver of their own, so that they
    // never wait for the places of the client's other lookups.
    static const auto resolver =
        platform::make_threaded_host_resolver(platform::system_lookup, kMaxLookupThreads);
    // The static resolver is shared by every function returned from here, so they also share its
    // places.
    return [](const std::string& host, std::uint16_t port,
              std::chrono::milliseconds limit) -> Addresses {
        auto found = resolver->resolve(host, port, limit);
        if (!found) return std::unexpected(std::move(found.error()));
        std::vector<std::string> texts;
        for (auto& address : *found) texts.push_back(std::move(address.text));
        return texts;
    };
}

std::vector<std::pair<std::string, std::int64_t>> probe_ping_targets(
    std::span<const api::PingTarget> targets, const PingOptions& options) {
    std::vector<HostPort> places;
    places.reserve(targets.size());
    for (const auto& t : targets) places.push_back({t.host, t.port});
    const auto latency = probe_all(places, options);
    std::vector<std::pair<std::string, std::int64_t>> out;
    out.reserve(targets.size());
    // Codes that occur twice stay as two pairs here; ping_map_json merges them.
    for (std::size_t i = 0; i < targets.size(); ++i) out.emplace_back(targets[i].code, latency[i]);
    return out;
}

std::string ping_map_json(std::span<const std::pair<std::string, std::int64_t>> results) {
    // The last latency of each code, at the place of its first appearance.
    std::vector<std::pair<std::string_view, std::int64_t>> map;
    std::unordered_map<std::string_view, std::size_t> place;
    for (const auto& [code, latency] : results) {
        // The stored index is where the code's entry will sit in map. For a:10, b:20, a:5 the
        // third pair finds place 0 and overwrites it, giving {"a":5,"b":20}.
        const auto [it, fresh] = place.try_emplace(code, map.size());
        if (fresh)
            map.emplace_back(code, latency);
        else
            map[it->second].second = latency;
    }
    common::json::Writer w;
    w.begin_object();
    for (const auto& [code, latency] : map) {
        w.key(code);
        w.i64(latency);
    }
    w.end_object();
    return w.take();
}

TimedConnect system_timed_connect(NameLookup lookup) {
    return [lookup = std::move(lookup)](const HostPort& target, std::chrono::milliseconds limit) {
        // Each call copies the lookup into its own options and runs a single probe, so front()
        // always has a value.
        const PingOptions options{.limit = limit, .max_in_flight = 1, .lookup = lookup};
        return probe_all(std::span(&target, 1), options).front();
    };
}

// Within a pass the targets are fallbacks: the first that answers ends it, and later ones are not
// tried. The best time over the passes is kept, so answers of 80 and then 60 ms give 60.
std::int64_t tunnel_ping(std::span<const HostPort> targets, const TimedConnect& connect) {
    std::int64_t best = -1;
    for (int pass = 0; pass < kTunnelPingPasses; ++pass) {
        for (const auto& target : targets) {
            const std::int64_t ms = connect(target, kTunnelPingLimit);
            if (ms < 0) continue;
            if (best < 0 || ms < best) best = ms;
            break;
        }
        // A good enough time saves the remaining passes. While nothing answers, best stays -1 and
        // all passes are used.
        if (best >= 0 && best < kTunnelPingGoodEnough) break;
    }
    return best;
}

}  // namespace velka::core
