/*
 * Checks how latencies are measured by timing TCP connects, from reading a "host:port" text to the
 * JSON map of results. The tunnel's ping is driven twice: by a scripted connector, which fixes
 * every time and records the order of attempts, and by real connects over loopback. The probing of
 * many targets runs against the sockets of `Listeners`, which must stay alive until the probes are
 * over. A latency of -1 stands for no connect throughout, and the time bounds show whether probes
 * ran side by side or had to queue.
 */
#include "velka/core/servers/ping.hpp"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "velka/test_backend/backend.hpp"

namespace velka::core {
namespace {

using asio::ip::tcp;
using namespace std::chrono_literals;

// Loopback listeners for the probes: ones that accept (the system completes the handshake
// without an accept call), and ones whose queue is full, where a connect neither succeeds nor
// fails.
class Listeners {
  public:
    // Port 0 lets the system choose a free port. The acceptor listens from its constructor on, so
    // the port can be connected to as soon as it is returned, and it stays open as long as this
    // object lives.
    std::uint16_t listening(const asio::ip::address& address = asio::ip::address_v4::loopback()) {
        auto& acceptor = acceptors_.emplace_back(io_, tcp::endpoint(address, 0));
        return acceptor.local_endpoint().port();
    }

    // Opened step by step because the one-line constructor listens with a long default queue, in
    // which the probes' connects would still succeed.
    std::uint16_t hanging() {
        auto& acceptor = acceptors_.emplace_back(io_);
        acceptor.open(tcp::v4());
        acceptor.bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0));
        acceptor.listen(0);
        // Read after the bind, when the system has put a real port in place of the 0.
        const tcp::endpoint at = acceptor.local_endpoint();
        // Two connects that are never accepted fill the queue of a backlog of 0.
        for (int i = 0; i < 2; ++i) {
            // Started, never waited for: once the queue is full a connect hangs.
            fillers_.emplace_back(io_).async_connect(at, [](std::error_code) {});
        }
        return at.port();
    }

  private:
    // Never run, so no handler is called: starting a connect is enough to send it. Declared first
    // so that it is destroyed last, after the sockets that use it.
    asio::io_context io_;
    std::deque<tcp::acceptor> acceptors_;
    std::deque<tcp::socket> fillers_;
};

// Whether a socket can be bound to ::1. The error codes keep a machine without IPv6 from throwing
// here, and a failed open skips the bind, so the first error is the one reported.
bool has_ipv6_loopback() {
    asio::io_context io;
    tcp::acceptor probe(io);
    std::error_code ec;
    probe.open(tcp::v6(), ec);
    if (!ec) probe.bind(tcp::endpoint(asio::ip::address_v6::loopback(), 0), ec);
    return !ec;
}

TEST(PingTest, WholeMilliseconds) {
    // Fractions are cut off, not rounded: 1999.7 ms gives 1999, and anything under one millisecond
    // gives 0.
    EXPECT_EQ(whole_ms(std::chrono::microseconds(1'999'700)), 1999);
    EXPECT_EQ(whole_ms(std::chrono::nanoseconds(999'999)), 0);
    EXPECT_EQ(whole_ms(std::chrono::seconds(3) + std::chrono::nanoseconds(12'000'001)), 3012);
}

TEST(PingTest, HostAndPort) {
    // An IPv6 host needs its brackets, which the result drops: "::1:53" without them is refused,
    // as it could be an address alone. The port must be all digits and at most 65535, and neither
    // side may be empty.
    const std::map<std::string, std::optional<HostPort>> rows = {
        {"1.1.1.1:443", HostPort{"1.1.1.1", 443}},
        {"[::1]:53", HostPort{"::1", 53}},
        {"resolver.example:65535", HostPort{"resolver.example", 65535}},
        {"::1:53", std::nullopt},
        {"1.1.1.1", std::nullopt},
        {"1.1.1.1:", std::nullopt},
        {":443", std::nullopt},
        {"1.1.1.1:65536", std::nullopt},
        {"1.1.1.1:44x", std::nullopt},
        {"[]:1", std::nullopt},
    };
    for (const auto& [text, expected] : rows) EXPECT_EQ(parse_host_port(text), expected) << text;
}

// The passes against a scripted connector: the times it answers, in order (-1: no connect).
TEST(PingTest, TunnelPingPasses) {
    struct Row {
        std::string what;
        std::vector<std::int64_t> script;
        std::int64_t best;
        std::vector<std::string> tried;
    };
    const std::vector<HostPort> targets = {{"a", 1}, {"b", 2}, {"c", 3}};
    // A pass tries the targets in order and ends at the first that connects. In these rows 12, 20
    // and 29 end the search at once, while 40 and more lead to another pass, up to three. The last
    // row fails at all three in pass one, gets 70 from "c" in pass two and 31 from "a" in pass
    // three, and keeps the 31.
    const Row rows[] = {
        {"good enough at once", {12}, 12, {"a"}},
        {"three passes, the best kept", {80, 40, 35}, 35, {"a", "a", "a"}},
        {"a better first pass is kept", {45, 60, 50}, 45, {"a", "a", "a"}},
        {"first blocked, second good", {-1, 20}, 20, {"a", "b"}},
        {"second pass good enough", {45, 29}, 29, {"a", "a"}},
        {"nothing connects",
         {-1, -1, -1, -1, -1, -1, -1, -1, -1},
         -1,
         {"a", "b", "c", "a", "b", "c", "a", "b", "c"}},
        {"late success", {-1, -1, -1, -1, -1, 70, 31}, 31, {"a", "b", "c", "a", "b", "c", "a"}},
    };
    for (const auto& row : rows) {
        std::vector<std::string> tried;
        std::size_t next = 0;
        // An attempt beyond the script is answered with -1, so one attempt too many shows up in
        // `tried` instead of reading past the end.
        const auto best = tunnel_ping(targets, [&](const HostPort& target, auto limit) {
            EXPECT_EQ(limit, 1500ms);
            tried.push_back(target.host);
            return next < row.script.size() ? row.script[next++] : std::int64_t{-1};
        });
        EXPECT_EQ(best, row.best) << row.what;
        EXPECT_EQ(tried, row.tried) << row.what;
    }
}

TEST(PingTest, TunnelPingOverLoopback) {
    Listeners listeners;
    // The closed port comes first, so a result of 0 or more proves that the search went on to the
    // second target.
    const std::vector<HostPort> targets = {
        {"127.0.0.1", static_cast<std::uint16_t>(test::closed_port())},
        {"127.0.0.1", listeners.listening()}};
    const auto best = tunnel_ping(targets, system_timed_connect());
    EXPECT_GE(best, 0);
    EXPECT_LT(best, 1500);
}

TEST(PingTest, TargetsProbedAtOnce) {
    Listeners listeners;
    const auto closed = static_cast<std::uint16_t>(test::closed_port());
    // The code "fi" stands twice, first open and then closed, to show which of two results the map
    // keeps.
    std::vector<api::PingTarget> targets = {
        {"de", "127.0.0.1", closed},
        {"nl", "127.0.0.1", listeners.listening()},
        {"fi", "127.0.0.1", listeners.listening()},
        {"fi", "127.0.0.1", closed},
        {"local", "localhost", listeners.listening()},
        {"hang", "127.0.0.1", listeners.hanging()},
        {"nowhere", "nowhere.velka.test", 443},
    };
    const bool v6 = has_ipv6_loopback();
    if (v6) targets.push_back({"v6", "::1", listeners.listening(asio::ip::address_v6::loopback())});

    PingOptions options;
    options.limit = 1500ms;
    // Only loopback names are looked up for real; tests never ask an outside resolver.
    options.lookup = [system = system_name_lookup()](const std::string& host, std::uint16_t port,
                                                     std::chrono::milliseconds limit)
        -> std::expected<std::vector<std::string>, std::string> {
        if (host == "localhost") return system(host, port, limit);
        return std::unexpected(std::string("no such name"));
    };
    const auto start = std::chrono::steady_clock::now();
    const auto results = probe_ping_targets(targets, options);
    const auto took = std::chrono::steady_clock::now() - start;

    std::map<std::string, std::int64_t> by_code;
    const auto map = ping_map_json(results);
    ASSERT_EQ(results.size(), targets.size());
    // Results keep the order of the targets, not the order in which the probes ended.
    for (std::size_t i = 0; i < results.size(); ++i) EXPECT_EQ(results[i].first, targets[i].code);
    // Assigning in order lets a later target overwrite an earlier one of the same code, the same
    // rule the JSON map is held to below.
    for (const auto& [code, latency] : results) by_code[code] = latency;
    EXPECT_EQ(by_code["de"], -1);
    EXPECT_GE(by_code["nl"], 0);
    EXPECT_EQ(by_code["fi"], -1) << "the later target of a code wins";
    EXPECT_GE(by_code["local"], 0);
    EXPECT_EQ(by_code["hang"], -1);
    EXPECT_EQ(by_code["nowhere"], -1);
    if (v6)
        EXPECT_GE(by_code["v6"], 0);
    else
        GTEST_LOG_(INFO) << "no IPv6 loopback here: the IPv6 target is left out";
    // All at once: the hanging target's limit bounds the whole, not the sum of the limits.
    EXPECT_GE(took, 1500ms);
    // Below twice the limit of 1500 ms, so two limits waited out one after the other would not
    // pass.
    EXPECT_LT(took, 2900ms);
    EXPECT_NE(map.find(R"("fi":-1)"), std::string::npos) << map;
    // The first and the last place of the key are the same only if it occurs once.
    EXPECT_EQ(map.find(R"("fi":)"), map.rfind(R"("fi":)")) << "one key per code: " << map;
}

TEST(PingTest, InFlightLimitQueuesTargets) {
    Listeners listeners;
    const auto hang = listeners.hanging();
    std::vector<api::PingTarget> targets;
    for (int i = 0; i < 3; ++i) targets.push_back({"hang" + std::to_string(i), "127.0.0.1", hang});
    targets.push_back({"last", "127.0.0.1", listeners.listening()});
    PingOptions options;
    options.limit = 300ms;
    // Two of the three hanging targets fill both places until 300 ms, and the third can start only
    // then and runs to 600 ms. That is the least the whole can take.
    options.max_in_flight = 2;
    const auto start = std::chrono::steady_clock::now();
    const auto results = probe_ping_targets(targets, options);
    // Two waves of hanging probes before the last target gets a place; it still connects.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 600ms);
    EXPECT_EQ(results.back().first, "last");
    EXPECT_GE(results.back().second, 0);
}

TEST(PingTest, EmptyTargetList) {
    // No targets still give a valid, empty JSON object.
    EXPECT_EQ(ping_map_json(probe_ping_targets({})), "{}");
}

}  // namespace
}  // namespace velka::core
