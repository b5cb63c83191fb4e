#pragma once

// The speed test: the configuration it works on, the run over every pool (a ping phase of up to
// 16 probes at once, then, when asked for, the download speed of the up to 12 fastest pools one
// after another) and the single-pool test.
//
// Contract: both refuse while the service reports the tunnel connecting or connected. Once a run
// has sent "speedtest:begin" it sends "speedtest:done" and logs its end on every path, and by then
// every private sing-box and curl of it has ended and every temporary file is gone. The stop flag
// ends a run early; it never touches the single-pool test.
// Failure policy: errors before "speedtest:begin" are the command's error text; after it a pool
// that fails is reported as not alive or as "broken", never as an error.
//
// Both block their thread for the whole run: they are task commands, and their probes and
// downloads run on threads of their own, never on the shared task pool.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "velka/core/command_table.hpp"
#include "velka/core/servers/pool_speed.hpp"
#include "velka/core/servers/speedtest_setup.hpp"

namespace velka::core {

struct AppHandle;
struct AppState;

inline constexpr std::size_t kConcurrentProbes = 16;
inline constexpr std::size_t kSpeedPhasePools = 12;

// What a run needs of its surroundings; tests point it at the stand-in and their own hosts.
struct SpeedtestEnv {
    PoolSpeedEnv speed;
    SingboxPlaces singbox_places;
    // None: no curl was found, and every download then fails.
    std::optional<std::filesystem::path> curl;
};

// The product's: the application's process runner, the private runtime folder, the speed-test
// options in force, this process's sing-box places and curl.
SpeedtestEnv speedtest_env(AppHandle& app);

// The subscription configuration the test works on: the cached VLESS text of the service when
// there is one (whatever its age), else the backend's. A fetched text is cached for the service
// only on the VLESS path (`prefer` neither "wg" nor "awg") and only when it is JSON with a pool,
// since the next connect starts from that cache. Errors are the page's texts.
std::expected<std::string, CommandError> speedtest_config(
    AppState& state, std::optional<std::int64_t> user_service_id,
    const std::optional<std::string>& prefer);

// The pools the speed phase measures: the fastest first (equal latencies keep their order), at
// most `kSpeedPhasePools`.
std::vector<PoolPing> speed_phase_pools(std::vector<PoolPing> alive);

struct SpeedtestRequest {
    std::optional<std::string> prefer{};
    std::optional<std::int64_t> user_service_id{};
    bool full = false;
};

// One run with its "speedtest:*" events and log lines: the count of pools, or an error text.
std::expected<std::size_t, CommandError> run_speedtest(AppHandle& app, const SpeedtestEnv& env,
                                                       const SpeedtestRequest& request);

// The download speed of the pool `code` in Mbit/s, or an error text; no events, no log lines.
std::expected<double, CommandError> speedtest_one(AppHandle& app, const SpeedtestEnv& env,
                                                  const std::optional<std::string>& prefer,
                                                  std::optional<std::int64_t> user_service_id,
                                                  const std::string& code);

}  // namespace velka::core
