#pragma once

// TCP connect times: every ping target of the backend at once (`ping_nodes`), and the best of a
// few passes over fixed resolvers (`tunnel_ping`).
//
// Contract: a latency is the whole milliseconds of the monotonic clock from the start of a probe
// to its connect (the name lookup included), -1 when nothing connected within the limit. Host and
// port are always kept apart, so an IPv6 literal connects like any other host. Nothing is sent on
// an established connection; it is closed at once.
// Failure policy: probes cannot fail; every failure is a -1.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velka/api/records/nodes.hpp"

namespace velka::core {

// Whole milliseconds of a monotonic interval, truncated.
std::int64_t whole_ms(std::chrono::steady_clock::duration elapsed);

struct HostPort {
    std::string host;
    std::uint16_t port = 0;
    bool operator==(const HostPort&) const = default;
};

// "host:port", or "[v6]:port" for an IPv6 literal; none for anything else.
std::optional<HostPort> parse_host_port(std::string_view text);

// The addresses (texts) of a host name, or why there are none. Must return by `limit`.
using NameLookup = std::function<std::expected<std::vector<std::string>, std::string>(
    const std::string& host, std::uint16_t port, std::chrono::milliseconds limit)>;

// The system resolver, bounded in time.
NameLookup system_name_lookup();

struct PingOptions {
    // One probe's limit, its name lookup included.
    std::chrono::milliseconds limit{3000};
    // Connects in flight at once; further targets wait for a free place, so a long list cannot
    // exhaust the descriptors and fail its later probes falsely.
    std::size_t max_in_flight = 256;
    NameLookup lookup = system_name_lookup();
};

// Probes every target, all at once up to `max_in_flight`, on the calling thread (host names are
// looked up on threads of their own). One (code, latency) per target, in the targets' order.
std::vector<std::pair<std::string, std::int64_t>> probe_ping_targets(
    std::span<const api::PingTarget> targets, const PingOptions& options = {});

// The answer of `ping_nodes`: a JSON object from code to latency; a later target's latency
// replaces an earlier one's of the same code.
std::string ping_map_json(std::span<const std::pair<std::string, std::int64_t>> results);

// One timed connect: its latency, or -1 when nothing connected within `limit`.
using TimedConnect =
    std::function<std::int64_t(const HostPort& target, std::chrono::milliseconds limit)>;

// A real connect, host names looked up through `lookup`.
TimedConnect system_timed_connect(NameLookup lookup = system_name_lookup());

inline constexpr int kTunnelPingPasses = 3;
inline constexpr std::chrono::milliseconds kTunnelPingLimit{1500};
inline constexpr std::int64_t kTunnelPingGoodEnough = 30;

// Up to three passes over `targets` in order; a pass ends at its first connect, and a best time
// below 30 ms ends the whole. The best time, or -1.
std::int64_t tunnel_ping(std::span<const HostPort> targets, const TimedConnect& connect);

}  // namespace velka::core
