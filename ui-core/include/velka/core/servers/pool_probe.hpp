#pragma once

// One pool's private sing-box with a local proxy, and the latency probe through it.
//
// Contract: the one-pool configuration holds the pool's credentials, so it is written only to a
// file of this user's private runtime folder (0600, never through a link) and removed before
// sing-box is stopped. The private sing-box runs in its own process group, dies with the client,
// and is terminated and reaped on every path: a sing-box left behind would keep an
// unauthenticated proxy into the user's pool open to every local user. The port is used only once
// its listening socket is our sing-box's own; a port someone else holds counts as a failure.
// Failure policy: nothing is logged and nothing reaches the page but the pool's "speedtest:ping";
// every failure makes the pool not alive.
//
// Every call here blocks its thread for the whole probe (up to about 11 s): run probes on threads
// of their own, bounded by the caller's permits, never on the shared task pool.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "velka/common/json_value.hpp"
#include "velka/core/servers/speedtest_setup.hpp"

namespace velka::platform {
class ChildProcess;
class ProcessRunner;
}  // namespace velka::platform

namespace velka::api {
class WebClient;
}

namespace velka::core {

class EventEmitter;

inline constexpr int kPortWaitAttempts = 60;
inline constexpr std::chrono::milliseconds kPortWaitPause{100};
inline constexpr std::chrono::milliseconds kPortSettlePause{200};
// Starts of one pool's sing-box, each on a newly chosen port, while the port it was given turns
// out taken: the port is chosen free and then handed over, and anything on the machine may bind
// it in between.
inline constexpr int kPortTries = 3;
inline constexpr std::chrono::milliseconds kLatencyTryLimit{2000};
// How long sing-box may take to end on SIGTERM before it is killed.
inline constexpr std::chrono::milliseconds kSingboxStopGrace{1000};

// What the probes need of their surroundings; tests replace the pauses and the hosts.
struct PoolProbeEnv {
    platform::ProcessRunner* processes = nullptr;
    // The private folder of the temporary configurations.
    std::filesystem::path config_folder;
    // "https://HOST/__down?bytes=0", asked through the pool's proxy.
    std::string latency_url;
    // Trusted beside the compiled-in roots by the proxy client.
    std::string trust_pem;
    std::function<void(std::chrono::milliseconds)> pause;
    std::chrono::milliseconds try_limit = kLatencyTryLimit;
};

// The private folder of the temporary configurations: this user's runtime folder.
std::expected<std::filesystem::path, std::string> pool_config_folder();

// The running private proxy of one pool.
struct PoolProxy {
    PoolProxy();
    PoolProxy(PoolProxy&&) noexcept;
    PoolProxy& operator=(PoolProxy&&) noexcept;
    // A proxy that was not stopped is stopped here.
    ~PoolProxy();

    std::unique_ptr<platform::ChildProcess> child;
    std::filesystem::path config_path;
    std::uint16_t port = 0;
    ProxyAccount account;  // the only one the proxy serves
};

// "vvpn-sp-{pid}-{serial}.json": never the port, which would show on sing-box's command line.
std::string pool_config_name(int pid, std::uint64_t serial);

// Starts sing-box on the one-pool configuration of `code` and waits for its proxy port; none when
// any step fails (then nothing is left running and no file is left behind). A sing-box that ends
// before it listens, or whose port someone else holds, lost the race for its port: it is started
// again on another, at most kPortTries times in all.
std::optional<PoolProxy> start_pool_proxy(const PoolProbeEnv& env,
                                          const std::filesystem::path& singbox,
                                          const common::json::Value& config, std::string_view code);

// Deletes the configuration file, then terminates sing-box and reaps it.
void stop_pool_proxy(PoolProxy& proxy);

// Two timed GETs of the latency address through `client`: the smaller time of a 2xx answer in
// whole milliseconds, or none.
std::optional<std::int64_t> probe_pool_latency(api::WebClient& client, const std::string& url,
                                               std::chrono::milliseconds try_limit);

// One place of the run's limit on concurrent probes, given back when destroyed.
class Permit {
  public:
    explicit Permit(std::function<void()> release) : release_(std::move(release)) {}
    Permit(Permit&& other) noexcept : release_(std::exchange(other.release_, nullptr)) {}
    Permit& operator=(Permit&&) = delete;
    ~Permit() {
        if (release_) release_();
    }

  private:
    std::function<void()> release_;
};

// What one `ping_pool` is given; it owns all of it until it ends.
struct PingPoolTask {
    EventEmitter* events = nullptr;
    std::string code;
    Permit permit;
    std::shared_ptr<const std::atomic<bool>> stop;
    std::shared_ptr<const std::filesystem::path> singbox;
    std::shared_ptr<const common::json::Value> config;
    std::shared_ptr<AlivePools> alive_pools;
    PoolProbeEnv env;
};

// The ping phase of one pool: unless the stop flag is already set, starts its private sing-box,
// probes the latency, stops sing-box, then sends "speedtest:ping" and, when the pool answered,
// appends it to `alive_pools`. The permit is given back on every path.
void ping_pool(PingPoolTask task);

}  // namespace velka::core
