#pragma once

// The outside hosts of the probes: the build's settings unless a test or the command driver sets
// others, so that nothing leaves loopback in tests and in the demo.

#include <array>
#include <string>
#include <vector>

#include "velka/core/servers/ping.hpp"

namespace velka::core {

struct SpeedtestOptions {
    // "https://HOST/__down?bytes=0", asked through each pool's proxy.
    std::string latency_url;
    // The two files the speed phase downloads through each pool's proxy, tried in this order;
    // each must serve byte ranges.
    std::array<std::string, 2> file_urls;
    // The resolvers `tunnel_ping` connects to, in order.
    std::vector<HostPort> tunnel_ping_targets;
    // PEM certificates the proxy client trusts beside the compiled-in roots.
    std::string trust_pem;
};

// The build's settings.
SpeedtestOptions default_speedtest_options();

// The options in force (a copy); the build's settings until `set_speedtest_options`.
SpeedtestOptions speedtest_options();
void set_speedtest_options(SpeedtestOptions options);

}  // namespace velka::core
