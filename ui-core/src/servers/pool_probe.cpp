#include "velka/core/servers/pool_probe.hpp"

#include <atomic>

#include "velka/api/web_client.hpp"
#include "velka/core/app_handle.hpp"
#include "velka/core/servers/ping.hpp"
#include "velka/platform/atomic_file.hpp"
#include "velka/platform/loopback_listener.hpp"
#include "velka/platform/process.hpp"
#include "velka/platform/runtime_folder.hpp"

namespace velka::core {
namespace {

using Clock = std::chrono::steady_clock;

bool has_ended(platform::ChildProcess& child) {
    auto status = child.try_wait();
    return !status || status->has_value();
}

enum class PortWait : std::uint8_t { Listening, Lost, TimedOut };

// Waits for our sing-box to listen on its port. The port is used only once the listening socket
// there is sing-box's own: someone else who took it first (another local user, while sing-box
// starts) would be handed the probe's account and its destination. A sing-box that ended before
// it listened most likely found its port taken.
PortWait wait_for_port(const PoolProbeEnv& env, platform::ChildProcess& child, std::uint16_t port) {
    for (int attempt = 0; attempt < kPortWaitAttempts; ++attempt) {
        if (has_ended(child)) return PortWait::Lost;
        switch (platform::loopback_listener(child.pid(), port)) {
            case platform::LoopbackListener::Other:
                return PortWait::Lost;
            case platform::LoopbackListener::Process:
                env.pause(kPortSettlePause);
                return has_ended(child) ? PortWait::Lost : PortWait::Listening;
            case platform::LoopbackListener::None:
                break;
        }
        env.pause(kPortWaitPause);
    }
    return PortWait::TimedOut;
}

void remove_file(const std::filesystem::path& path) {
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
}

}  // namespace

std::expected<std::filesystem::path, std::string> pool_config_folder() {
    // Private to this user, so nobody else can read the pool's keys or plant a link where the
    // file is written.
    auto folder = platform::runtime_folder();
    if (!folder) return std::unexpected(folder.error());
    return folder->path;
}

PoolProxy::PoolProxy() = default;
PoolProxy::PoolProxy(PoolProxy&&) noexcept = default;
PoolProxy& PoolProxy::operator=(PoolProxy&& other) noexcept {
    if (this != &other) {
        stop_pool_proxy(*this);
        child = std::move(other.child);
        config_path = std::move(other.config_path);
        port = other.port;
    }
    return *this;
}
PoolProxy::~PoolProxy() {
    stop_pool_proxy(*this);
}

std::string pool_config_name(int pid, std::uint64_t serial) {
    return "vvpn-sp-" + std::to_string(pid) + "-" + std::to_string(serial) + ".json";
}

namespace {

struct ProxyStart {
    std::optional<PoolProxy> proxy;
    bool port_lost = false;
};

ProxyStart start_pool_proxy_once(const PoolProbeEnv& env, const std::filesystem::path& singbox,
                                 const common::json::Value& config, std::string_view code) {
    const auto port = free_local_port();
    if (!port) return {};
    PoolProxy proxy;
    proxy.port = *port;
    proxy.account = ProxyAccount::fresh();
    const auto text = build_pool_test_config(config, code, *port, proxy.account);
    if (!text) return {};
    // The name does not tell the port: sing-box's command line is visible to every user.
    static std::atomic<std::uint64_t> serial{0};
    proxy.config_path =
        env.config_folder / pool_config_name(platform::current_process_id(), ++serial);
    // A new 0600 file renamed over any leftover of the same name; never written through a link.
    if (!platform::write_file_atomic(proxy.config_path, *text, 0600)) return {};
    platform::SpawnOptions spawn;
    spawn.argv = {singbox.string(), "run", "-c", proxy.config_path.string()};
    spawn.own_process_group = true;
    spawn.die_with_parent = true;
    spawn.pipe_stdout = false;
    spawn.pipe_stderr = false;
    auto child = env.processes->spawn(spawn);
    if (!child) {
        remove_file(proxy.config_path);
        return {};
    }
    proxy.child = std::move(*child);
    switch (wait_for_port(env, *proxy.child, *port)) {
        case PortWait::Listening:
            return {std::move(proxy)};
        case PortWait::Lost:
            return {.proxy = std::nullopt, .port_lost = true};  // ~PoolProxy stops it
        case PortWait::TimedOut:
            break;
    }
    return {};
}

}  // namespace

std::optional<PoolProxy> start_pool_proxy(const PoolProbeEnv& env,
                                          const std::filesystem::path& singbox,
                                          const common::json::Value& config,
                                          std::string_view code) {
    // Without the private folder the pool's keys would land wherever the working folder is.
    if (!env.config_folder.is_absolute()) return std::nullopt;
    for (int attempt = 0; attempt < kPortTries; ++attempt) {
        ProxyStart started = start_pool_proxy_once(env, singbox, config, code);
        if (started.proxy || !started.port_lost) return std::move(started.proxy);
    }
    return std::nullopt;
}

void stop_pool_proxy(PoolProxy& proxy) {
    if (!proxy.config_path.empty()) remove_file(proxy.config_path);
    proxy.config_path.clear();
    if (proxy.child) (void)proxy.child->terminate(kSingboxStopGrace);
    proxy.child.reset();
}

std::optional<std::int64_t> probe_pool_latency(api::WebClient& client, const std::string& url,
                                               std::chrono::milliseconds try_limit) {
    std::optional<std::int64_t> best;
    for (int attempt = 0; attempt < 2; ++attempt) {
        const auto start = Clock::now();
        const auto reply = client.get({.url = url, .connect_timeout = try_limit}, try_limit);
        if (!reply || reply->status < 200 || reply->status > 299) continue;
        const std::int64_t ms = whole_ms(Clock::now() - start);
        if (!best || ms < *best) best = ms;
    }
    return best;
}

void ping_pool(PingPoolTask task) {
    if (task.stop->load()) return;
    std::optional<std::int64_t> latency;
    if (auto proxy = start_pool_proxy(task.env, *task.singbox, *task.config, task.code)) {
        if (auto client = local_proxy_client(proxy->port, proxy->account, task.env.trust_pem)) {
            latency = probe_pool_latency(*client, task.env.latency_url, task.env.try_limit);
        }
        stop_pool_proxy(*proxy);
    }
    const SpeedtestPing ping{task.code, latency.value_or(-1), latency.has_value()};
    task.events->emit("speedtest:ping", common::json::encode(ping));
    if (latency) task.alive_pools->append({task.code, *latency});
}

}  // namespace velka::core
