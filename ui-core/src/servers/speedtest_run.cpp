/*
 * Runs the speed test over a subscription's pools: the list as a whole with run_speedtest, or a
 * single pool with speedtest_one. Both refuse while the tunnel is up, then get the configuration
 * text, parse it and look for sing-box. run_speedtest goes on to ping the pools from parallel
 * threads, which collect the answering ones in a shared AlivePools, and in a full run it measures
 * the quickest of them one after another. Progress goes to the page as events, and the shared flag
 * speedtest_stop lets a run end early.
 */
#include "velka/core/servers/speedtest_run.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "velka/common/json.hpp"
#include "velka/common/log_store.hpp"
#include "velka/common/pipe_protocol.hpp"
#include "velka/common/service_texts.hpp"
#include "velka/core/app_handle.hpp"
#include "velka/core/app_state.hpp"
#include "velka/core/servers/speedtest_options.hpp"
#include "velka/core/session_command.hpp"
#include "velka/core/tunnel/config_cache.hpp"
#include "velka/core/tunnel/vpn_config.hpp"

namespace velka::core {
namespace {

namespace json = common::json;
using common::ConnState;

// The speed test runs its own proxies beside the machine's route, which a tunnel would capture.
CommandError tunnel_up_error() {
    return {ErrorCode::VpnConnected,
            "Проверка скорости работает только при отключённом VPN. Отключите VPN и повторите."};
}

// The one text of a missing sing-box, with the places searched.
CommandError singbox_missing_error(std::string_view searched) {
    return {ErrorCode::SingboxMissing,
            fmt::format("{} Подробности: {}", common::kSingboxMissing, searched)};
}
using common::Request;
using common::Response;

// The service's tunnel is up or coming up; a service that cannot be asked lets the test go on.
bool tunnel_busy(const AppState& state) {
    // A reply of another kind than State leaves status null and counts as not busy, just like no
    // reply.
    const auto reply = pipe_request_timeout({Request::Status{}}, state.tunnel_links.pipe);
    const auto* status = reply ? std::get_if<Response::State>(&reply->value) : nullptr;
    return status &&
           (status->state == ConnState::Connecting || status->state == ConnState::Connected);
}

// No preference counts as VLESS, and so does any text other than exactly "wg" or "awg", an empty
// one included. speedtest_config uses this to decide whether a fetched text may go into the VLESS
// cache.
bool vless_path(const std::optional<std::string>& prefer) {
    return !prefer || (*prefer != "wg" && *prefer != "awg");
}

// The run's limit on probes that exist at once.
class PermitPool {
  public:
    explicit PermitPool(std::size_t count) : free_(count) {}

    // Blocks until a slot is free, then takes it. The returned Permit holds the code that gives
    // the slot back through this object, so the pool has to outlive its permits; ping_phase joins
    // its threads before its PermitPool goes out of scope.
    Permit acquire() {
        std::unique_lock lock(mutex_);
        freed_.wait(lock, [this] { return free_ > 0; });
        --free_;
        return Permit([this] {
            {
                // The inner block drops the lock before notify_one, so the woken thread can take
                // the mutex without waiting for this one.
                std::lock_guard released(mutex_);
                ++free_;
            }
            freed_.notify_one();
        });
    }

  private:
    std::mutex mutex_;
    std::condition_variable freed_;
    std::size_t free_;
};

void log_app(const std::string& line) {
    common::write_log_line("app", line);
}

// Everything a test needs once the configuration has been read.
struct Prepared {
    // Shared and const: the probe threads read one parsed tree at the same time, and each task
    // helps to keep it alive.
    std::shared_ptr<const json::Value> config;
    std::vector<std::string> pools;
};

std::expected<Prepared, std::string> parse_config(const std::string& text) {
    auto parsed = json::parse_value(text);
    if (!parsed) return std::unexpected(parsed.error().message);
    Prepared prepared;
    // Has to come before the move below, which takes the content out of parsed.
    prepared.pools = list_pools(*parsed);
    prepared.config = std::make_shared<const json::Value>(std::move(*parsed));
    return prepared;
}

std::filesystem::path curl_or_expected(const SpeedtestEnv& env) {
    // No curl: the start at its usual place fails, and every download counts 0.
    return env.curl.value_or("/usr/bin/curl");
}

// Probes every pool, at most `kConcurrentProbes` at once, until the stop flag is raised; returns
// once every probe has ended.
void ping_phase(AppHandle& app, const SpeedtestEnv& env, const Prepared& run,
                const std::shared_ptr<const std::filesystem::path>& singbox,
                const std::shared_ptr<AlivePools>& alive) {
    const std::shared_ptr<const std::atomic<bool>> stop = app.state.speedtest_stop;
    PermitPool permits(kConcurrentProbes);
    std::vector<std::thread> probes;
    for (const auto& code : run.pools) {
        // Checked before acquire, which can block for a while; a stop raised during that wait is
        // caught by the check at the start of ping_pool.
        if (stop->load()) break;
        PingPoolTask task{.events = &app.events,
                          .code = code,
                          .permit = permits.acquire(),
                          .stop = stop,
                          .singbox = singbox,
                          .config = run.config,
                          .alive_pools = alive,
                          .env = env.speed.probe};
        try {
            // The permit moves into the thread together with the task, so it stays taken while the
            // probe runs. Exceptions are caught inside the thread because one that escaped from it
            // would end the whole process.
            probes.emplace_back([task = std::move(task)]() mutable {
                try {
                    ping_pool(std::move(task));
                } catch (const std::exception&) {  // that pool is passed over
                }
            });
        } catch (const std::system_error&) {  // no thread to be had: that pool is passed over
        }
    }
    for (auto& probe : probes) probe.join();
}

// Measures the quickest pools one at a time, so the downloads of one do not compete with those of
// another. The page first gets the number of pools, then a start and a result event for each pool
// measured. The stop flag is read between pools: a measurement under way is finished, and fewer
// results than announced may follow.
void speed_phase(AppHandle& app, const SpeedtestEnv& env, const Prepared& run,
                 const std::filesystem::path& singbox, const AlivePools& alive) {
    const auto pools = speed_phase_pools(alive.copy());
    app.events.emit("speedtest:speedphase", std::to_string(pools.size()));
    const auto curl = curl_or_expected(env);
    for (const auto& pool : pools) {
        if (app.state.speedtest_stop->load()) break;
        app.events.emit("speedtest:start", json::encode(pool.code));
        double mbps = 0;
        try {
            mbps = measure_pool_speed(env.speed, singbox, curl, *run.config, pool.code);
        } catch (const std::exception&) {  // reported as a pool without speed
        }
        app.events.emit("speedtest:result",
                        json::encode(speedtest_result(pool.code, pool.ping_ms, mbps)));
    }
}

}  // namespace

// Works on a copy of the current options, so a later change does not touch a test that already has
// its environment. The processes pointer leads into app, which must outlive the result.
SpeedtestEnv speedtest_env(AppHandle& app) {
    const auto options = speedtest_options();
    SpeedtestEnv env;
    PoolProbeEnv& probe = env.speed.probe;
    probe.processes = &app.processes;
    // Without the private folder no configuration is written, and every pool fails.
    probe.config_folder = pool_config_folder().value_or(std::filesystem::path());
    probe.latency_url = options.latency_url;
    probe.trust_pem = options.trust_pem;
    probe.pause = [](std::chrono::milliseconds duration) { std::this_thread::sleep_for(duration); };
    env.speed.file_urls = options.file_urls;
    env.singbox_places = singbox_places();
    env.curl = curl_path();
    return env;
}

std::expected<std::string, CommandError> speedtest_config(
    AppState& state, std::optional<std::int64_t> user_service_id,
    const std::optional<std::string>& prefer) {
    // The cache belongs to a service: without an id it is neither read here nor filled below. A
    // hit returns at once and nothing is fetched.
    if (user_service_id) {
        if (auto cached = cached_vless_config(*user_service_id, std::nullopt)) return *cached;
    }
    auto reply = fetch_vpn_config(state, std::nullopt, prefer, user_service_id);
    if (!reply) return std::unexpected(session_failure(reply.error()));
    auto* text = std::get_if<std::string>(&*reply);
    if (!text)
        return std::unexpected(CommandError("не удалось получить конфиг подписки для проверки"));
    if (user_service_id && vless_path(prefer)) {
        // The next connect starts from this cache: a text it cannot use is not stored.
        const auto parsed = json::parse_value(*text);
        if (parsed && !list_pools(*parsed).empty()) cache_put_vless(*user_service_id, *text);
    }
    // Moved out only now, after cache_put_vless has read the text.
    return std::move(*text);
}

// Puts the lowest ping first and drops the tail beyond kSpeedPhasePools: pings 90, 40, 60 are
// ordered 40, 60, 90 before the cut. The sort is stable, so pools with equal pings keep the order
// they came in.
std::vector<PoolPing> speed_phase_pools(std::vector<PoolPing> alive) {
    std::ranges::stable_sort(alive, {}, &PoolPing::ping_ms);
    if (alive.size() > kSpeedPhasePools) alive.resize(kSpeedPhasePools);
    return alive;
}

// Errors found before "speedtest:begin" are returned and no event is sent. After it, exceptions
// from the two phases are swallowed and the count is still returned. That count is the number of
// pools in the configuration, not of those that answered.
std::expected<std::size_t, CommandError> run_speedtest(AppHandle& app, const SpeedtestEnv& env,
                                                       const SpeedtestRequest& request) {
    if (tunnel_busy(app.state)) return std::unexpected(tunnel_up_error());
    auto text = speedtest_config(app.state, request.user_service_id, request.prefer);
    if (!text) return std::unexpected(std::move(text.error()));
    // A flag still raised from an earlier run would end ping_phase at its first check.
    app.state.speedtest_stop->store(false);
    log_app(std::string("speedtest: started (full=") + (request.full ? "true" : "false") + ")");
    auto run = parse_config(*text);
    if (!run) return std::unexpected(CommandError(std::move(run.error())));
    if (run->pools.empty())
        return std::unexpected(CommandError("конфиг подписки без прокси-пулов"));
    auto singbox = find_singbox_exe(env.singbox_places);
    if (!singbox) return std::unexpected(singbox_missing_error(singbox.error()));
    const auto singbox_path = std::make_shared<const std::filesystem::path>(std::move(*singbox));

    const std::size_t count = run->pools.size();
    app.events.emit("speedtest:begin", std::to_string(count));
    // From here on the page waits for "speedtest:done", whatever happens.
    try {
        const auto alive = std::make_shared<AlivePools>();
        ping_phase(app, env, *run, singbox_path, alive);
        if (request.full) speed_phase(app, env, *run, *singbox_path, *alive);
    } catch (const std::exception&) {
    }
    app.events.emit("speedtest:done", "null");
    log_app("speedtest: done (" + std::to_string(count) + " pools)");
    return count;
}

// Sends no events and does not read the stop flag; the caller gets the megabits per second as the
// return value. A pool whose proxy does not start or whose downloads are too slow gives 0, while a
// busy tunnel, an unknown code or a missing sing-box gives an error.
std::expected<double, CommandError> speedtest_one(AppHandle& app, const SpeedtestEnv& env,
                                                  const std::optional<std::string>& prefer,
                                                  std::optional<std::int64_t> user_service_id,
                                                  const std::string& code) {
    if (tunnel_busy(app.state)) return std::unexpected(tunnel_up_error());
    auto text = speedtest_config(app.state, user_service_id, prefer);
    if (!text) return std::unexpected(std::move(text.error()));
    auto run = parse_config(*text);
    if (!run) return std::unexpected(CommandError(std::move(run.error())));
    if (std::ranges::find(run->pools, code) == run->pools.end())
        return std::unexpected(CommandError("сервер не найден в подписке"));
    auto singbox = find_singbox_exe(env.singbox_places);
    if (!singbox) return std::unexpected(singbox_missing_error(singbox.error()));
    return measure_pool_speed(env.speed, *singbox, curl_or_expected(env), *run->config, code);
}

}  // namespace velka::core
