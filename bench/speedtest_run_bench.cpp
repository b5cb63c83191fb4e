// The speed test's ping phase over 40 pools of the stand-in sing-box (each holding every relayed
// block 50 ms) against a loopback HTTPS latency endpoint, measured in the same run against its
// references: one probe alone (the phase runs 16 at a time, so 40 pools take three rounds of
// it) and the 40 probes one after another. Prints the phase against 3 x one probe (target: at
// most 1.5), the speed-up over the one-by-one loop, and the most sing-box that ran at once (must
// be exactly 16). Exit code 1 when a target is missed, 2 when the run fails.
#include <fmt/format.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "measure.hpp"
#include "test_app.hpp"
#include "velka/core/app_state.hpp"
#include "velka/core/servers/speedtest_run.hpp"
#include "velka/core/tunnel/config_cache.hpp"
#include "velka/test_backend/backend.hpp"
#include "velka/test_backend/pki.hpp"
#include "velka/test_support/processes.hpp"

namespace {

using velka::bench::Clock;
using velka::bench::ms_since;
namespace fs = std::filesystem;

constexpr int kPools = 40;
constexpr int kSingleRounds = 5;
const std::string kHost = "speed.velka.test";

[[noreturn]] void fail(const std::string& what) {
    fmt::print(stderr, "speedtest_run_bench: {}\n", what);
    std::exit(2);
}

// Discards the run's events.
class NoEvents final : public velka::core::EventEmitter {
  public:
    void emit(std::string_view, std::string_view) override {}
};

}  // namespace

int main() {
    using namespace velka;
    const auto chain = test::make_chain({kHost});
    test::TestBackend latency(chain.leaf, {chain.intermediate});
    latency.on("GET", "/__down", test::Reply{.status = 200, .content_type = "text/plain"});
    core::testing::TestApp app;
    if (!app.state) fail("application state");
    app.runner.on_spawn = [](const platform::SpawnOptions& options) {
        return platform::system_process_runner().spawn(options);
    };
    app.state->tunnel_links.pipe.socket_path = app.dir.path / "no-service.sock";
    const fs::path folder = app.dir.path / "run";
    fs::create_directory(folder);
    fs::permissions(folder, fs::perms::owner_all);
    const fs::path trace = app.dir.path / "trace";
    ::setenv("FAKE_SINGBOX_TRACE", trace.c_str(), 1);
    const fs::path bin = app.dir.path / "bin";
    fs::create_directory(bin);
    fs::create_symlink(VELKA_FAKE_SINGBOX_BIN, bin / "sing-box");

    auto handle = app.handle();
    NoEvents events;
    core::AppHandle quiet{handle.state,     events,           handle.window,  handle.tasks,
                          handle.processes, handle.autostart, handle.updater, handle.process,
                          handle.tunnel,    handle.traffic};
    auto env = core::speedtest_env(quiet);
    env.speed.probe.config_folder = folder;
    env.speed.probe.latency_url =
        "https://" + kHost + ":" + std::to_string(latency.port()) + "/__down?bytes=0";
    env.speed.probe.trust_pem = chain.root.cert_pem;
    env.singbox_places = {bin, bin};

    std::string config = R"({"outbounds":[)";
    for (int i = 0; i < kPools; ++i) {
        config += (i ? "," : "") + std::string(R"({"type":"vless","tag":"p)") + std::to_string(i) +
                  R"(","fake_pool":{"rtt_ms":50,"hosts":{")" + kHost + R"(":"127.0.0.1"}}})";
    }
    config += "]}";
    const auto parsed = std::make_shared<const common::json::Value>(
        common::json::parse_value(config).value_or(common::json::Value()));
    core::cache_put_vless(1, config);
    const auto singbox = std::make_shared<const fs::path>(bin / "sing-box");
    const auto stop = std::make_shared<const std::atomic<bool>>(false);

    // One probe as the phase runs it, with the alive check; the first round warms up.
    const auto probe = [&](const std::string& code) {
        auto alive = std::make_shared<core::AlivePools>();
        core::ping_pool({.events = &events,
                         .code = code,
                         .permit = core::Permit([] {}),
                         .stop = stop,
                         .singbox = singbox,
                         .config = parsed,
                         .alive_pools = alive,
                         .env = env.speed.probe});
        if (alive->copy().size() != 1) fail("pool " + code + " did not answer");
    };
    probe("p0");
    std::vector<double> singles;
    for (int i = 0; i < kSingleRounds; ++i) {
        const auto t = Clock::now();
        probe("p" + std::to_string(i));
        singles.push_back(ms_since(t));
    }
    const double single_ms = velka::bench::median(singles);

    fs::remove(trace);
    auto t = Clock::now();
    const auto count = core::run_speedtest(quiet, env, {.user_service_id = 1, .full = false});
    const double phase_ms = ms_since(t);
    if (!count || *count != kPools) fail("the run: " + (count ? "" : count.error().message));
    const int peak = velka::test::peak_in_trace(trace);

    t = Clock::now();
    for (int i = 0; i < kPools; ++i) probe("p" + std::to_string(i));
    const double serial_ms = ms_since(t);

    const double ratio = phase_ms / (3 * single_ms);
    fmt::print("speedtest_run_bench: {} pools, rtt 50 ms each\n", kPools);
    fmt::print("  one probe (median of {}): {:.1f} ms\n", kSingleRounds, single_ms);
    fmt::print("  ping phase: {:.1f} ms = {:.2f} x three probes (target <= 1.5)\n", phase_ms,
               ratio);
    fmt::print("  one after another: {:.1f} ms; speed-up of the phase {:.1f}x\n", serial_ms,
               serial_ms / phase_ms);
    fmt::print("  most sing-box at once: {} (must be 16)\n", peak);
    if (ratio > 1.5 || peak != 16) {
        fmt::print("speedtest_run_bench: TARGET MISSED\n");
        return 1;
    }
    return 0;
}
