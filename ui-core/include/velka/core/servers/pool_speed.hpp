#pragma once

// One pool's download speed: its private sing-box, one warm-up request through the proxy, then
// four curl downloads at once through it, falling back to the second file when the first is too
// slow.
//
// Contract: every curl is bounded twice, by its own "--max-time" and by the capture's deadline
// after which it is killed and reaped, so that no curl of a measurement outlives its proxy. curl
// gets the client's environment without NO_PROXY and no_proxy: either would send the download
// around the pool and measure the direct line. Only a finite, non-negative decimal number that
// curl prints counts as its rate.
// Failure policy: nothing is logged and nothing fails: every failure ends in the value 0.
//
// Every call blocks its thread for the whole measurement (up to about 20 s); the downloads run
// on threads of their own, never on the shared task pool.

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "velka/common/json_value.hpp"
#include "velka/core/servers/pool_probe.hpp"

namespace velka::platform {
class ProcessRunner;
}

namespace velka::core {

inline constexpr std::uint64_t kDownloadBytes = 10'000'000;
inline constexpr int kDownloadsPerFile = 4;
// The sum of the four rates must be above this, in bytes per second.
inline constexpr double kAcceptedBytesPerSecond = 200'000;
inline constexpr std::chrono::milliseconds kWarmUpLimit{3000};
// Above curl's own 4 s limit: only a curl stuck before its timer runs is ever killed.
inline constexpr std::chrono::milliseconds kCurlDeadline{6000};

// Where curl writes the body: the null device of the system the client runs on.
enum class NullDevice : std::uint8_t { Windows, Posix };

// curl's fourteen arguments (the program not included): its settings also from standard input
// (the proxy's account, see curl_proxy_account), through the SOCKS5 proxy on 127.0.0.1:`port`
// with names resolved by the proxy, silent, the body to the null device, only the average rate
// printed, the first `bytes` bytes asked for, at most 4 s.
std::vector<std::string> curl_download_arguments(NullDevice null_device, std::uint16_t port,
                                                 std::string_view url, std::uint64_t bytes);

// The proxy's account as curl reads it on standard input: on the command line every user of
// the machine could read it.
std::string curl_proxy_account(const ProxyAccount& account);

// curl's printed rate: a finite, non-negative decimal number between white space ("1250000",
// " 1250000.000\n"); anything else ("", "nan", "-5", "0x10") is 0.
double parse_curl_rate(std::string_view output);

// What a measurement needs of its surroundings; `probe` starts the proxy and names the warm-up
// address.
struct PoolSpeedEnv {
    PoolProbeEnv probe;
    std::array<std::string, 2> file_urls;
    std::chrono::milliseconds warm_up_limit = kWarmUpLimit;
    std::chrono::milliseconds curl_deadline = kCurlDeadline;
};

// One curl download's average rate in bytes per second; 0 when curl cannot be started, misses
// the deadline or prints no rate.
double curl_download_speed(platform::ProcessRunner& processes, const std::filesystem::path& curl,
                           std::uint16_t port, const ProxyAccount& account, const std::string& url,
                           std::uint64_t bytes, std::chrono::milliseconds deadline);

// The download part: four downloads at once of each file in turn until a sum passes; that sum in
// Mbit/s, else 0.
double parallel_download_rate(const PoolSpeedEnv& env, const std::filesystem::path& curl,
                              std::uint16_t port, const ProxyAccount& account);

// The whole measurement in Mbit/s; 0 when the proxy does not start or nothing passes. The proxy
// is stopped and its file removed before this returns.
double measure_pool_speed(const PoolSpeedEnv& env, const std::filesystem::path& singbox,
                          const std::filesystem::path& curl, const common::json::Value& config,
                          std::string_view code);

}  // namespace velka::core
