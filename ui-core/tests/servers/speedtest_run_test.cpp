// The speed-test run and the single-pool test: a real AppState against the HTTPS test backend
// ("/vpn-config"), a stub service for the status check, the stand-in sing-box as real children
// with the latency address on a second HTTPS server that only the stand-in's "hosts" map finds,
// and curl's outputs scripted.

#include "velka/core/servers/speedtest_run.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "../tunnel/tunnel_world.hpp"
#include "velka/common/json.hpp"
#include "velka/common/service_texts.hpp"
#include "velka/core/servers/speedtest_options.hpp"
#include "velka/core/tunnel/config_cache.hpp"
#include "velka/test_backend/pki.hpp"
#include "velka/test_support/processes.hpp"

namespace velka::core::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

const std::string kHost = "speed.velka.test";

TEST(SpeedPhasePools, FastestFirstEqualOnesInFinishingOrderAtMostTwelve) {
    EXPECT_EQ(speed_phase_pools({{"a", 30}, {"b", 10}, {"c", 30}, {"d", 10}, {"e", 5}}),
              (std::vector<PoolPing>{{"e", 5}, {"b", 10}, {"d", 10}, {"a", 30}, {"c", 30}}));
    std::vector<PoolPing> twenty;
    for (int i = 0; i < 20; ++i) twenty.push_back({"p" + std::to_string(i), 100 - i});
    const auto kept = speed_phase_pools(twenty);
    ASSERT_EQ(kept.size(), 12u);
    EXPECT_EQ(kept.front(), (PoolPing{"p19", 81}));
    EXPECT_EQ(kept.back(), (PoolPing{"p8", 92}));
    EXPECT_TRUE(speed_phase_pools({}).empty());
}

// A pool of the test configuration: its tag and what its stand-in does.
struct Pool {
    std::string tag;
    std::string fake = "";
};

class SpeedtestRunTest : public TunnelTest {
  protected:
    void SetUp() override {
        TunnelTest::SetUp();
        sign_in();
        chain_ = test::make_chain({kHost});
        latency_ = std::make_unique<test::TestBackend>(
            chain_.leaf, std::vector<test::Cert>{chain_.intermediate});
        latency_->on("GET", "/__down", test::Reply{.status = 200, .content_type = "text/plain"});
        folder_ = app_->dir.path / "run";
        fs::create_directory(folder_);
        fs::permissions(folder_, fs::perms::owner_all);
        singbox_dir_ = app_->dir.path / "bin";
        fs::create_directory(singbox_dir_);
        fs::create_symlink(VELKA_FAKE_SINGBOX_BIN, singbox_dir_ / "sing-box");
        trace_ = app_->dir.path / "trace";
        ::setenv("FAKE_SINGBOX_TRACE", trace_.c_str(), 1);
        // sing-box really starts; curl's runs are scripted.
        app_->runner.on_spawn = [](const platform::SpawnOptions& options) {
            return platform::system_process_runner().spawn(options);
        };
        app_->runner.on_run = [this](const Strings&) {
            return platform::CaptureResult{.status = {}, .out = curl_output_, .err = {}};
        };
        auto handle = app_->handle();
        env_ = speedtest_env(handle);
        PoolProbeEnv& probe = env_.speed.probe;
        probe.config_folder = folder_;
        probe.latency_url =
            "https://" + kHost + ":" + std::to_string(latency_->port()) + "/__down?bytes=0";
        probe.trust_pem = chain_.root.cert_pem;
        probe.try_limit = 3000ms;
        env_.speed.file_urls = {"https://one.velka.test/f", "https://two.velka.test/f"};
        env_.speed.warm_up_limit = 1000ms;
        env_.singbox_places = places(singbox_dir_);
        env_.curl = "/usr/bin/curl";
    }
    void TearDown() override {
        ::unsetenv("FAKE_SINGBOX_TRACE");
        TunnelTest::TearDown();
    }

    // sing-box in `env_dir` only: nothing at the system's place or beside the service.
    SingboxPlaces places(std::optional<fs::path> env_dir) const {
        const auto nowhere = app_->dir.path / "nowhere";
        return {.env_dir = std::move(env_dir),
                .service_dir = nowhere,
                .system_program = nowhere / "usr-bin-sing-box"};
    }
    CommandError no_singbox() const {
        const auto nowhere = app_->dir.path / "nowhere";
        return {ErrorCode::SingboxMissing,
                std::string(common::kSingboxMissing) +
                    " Подробности: sing-box не найден: " + (nowhere / "usr-bin-sing-box").string() +
                    ", " + (nowhere / "sing-box").string() + ", " +
                    (nowhere / "resources" / "sing-box").string()};
    }

    // A subscription configuration with these pools behind a selector and a direct outbound.
    // `count` pools whose stand-ins accept and never answer.
    static std::vector<Pool> blackholes(int count) {
        std::vector<Pool> pools;
        for (int i = 0; i < count; ++i)
            pools.push_back({"p" + std::to_string(i), R"("blackhole":true)"});
        return pools;
    }

    static std::string config_of(const std::vector<Pool>& pools) {
        std::string text = R"({"outbounds":[{"type":"selector","tag":"select"})";
        for (const auto& pool : pools) {
            text += R"(,{"type":"vless","tag":")" + pool.tag + R"(","fake_pool":{"hosts":{")" +
                    kHost + R"(":"127.0.0.1"})" + (pool.fake.empty() ? "" : "," + pool.fake) + "}}";
        }
        return text + R"(,{"type":"direct","tag":"direct"}]})";
    }

    void serve_config(const std::string& text) { script("GET", "/vpn-config", {.body = text}); }

    std::expected<std::size_t, CommandError> run(bool full, std::optional<std::int64_t> id = {},
                                                 std::optional<std::string> prefer = {}) {
        auto handle = app_->handle();
        return run_speedtest(handle, env_, {.prefer = prefer, .user_service_id = id, .full = full});
    }

    std::expected<double, CommandError> one(const std::string& code) {
        auto handle = app_->handle();
        return speedtest_one(handle, env_, std::nullopt, std::nullopt, code);
    }

    Strings events() { return app_->recorder.seen(); }
    Strings events_named(std::string_view name) {
        Strings out;
        const std::string prefix = "event " + std::string(name) + " ";
        for (auto& e : events())
            if (e.starts_with(prefix)) out.push_back(e.substr(prefix.size()));
        return out;
    }

    Strings log_lines_with(std::string_view text) {
        Strings out;
        std::istringstream in(log());
        for (std::string line; std::getline(in, line);)
            if (line.find(text) != std::string::npos)
                out.push_back(line.substr(line.find("] ") + 2));
        return out;
    }

    // Trace lines of one kind: "start PID PORT ..." and "exit PID".
    Strings trace(std::string_view kind) {
        std::ifstream in(trace_);
        Strings out;
        for (std::string line; std::getline(in, line);)
            if (line.starts_with(kind)) out.push_back(line);
        return out;
    }

    // The most stand-ins that ran at once, by the trace's order of starts and exits.
    int peak_singbox() const { return velka::test::peak_in_trace(trace_); }

    // What every run leaves: no configuration file, and every started stand-in ended.
    void expect_clean(const std::string& what) {
        EXPECT_TRUE(fs::is_empty(folder_)) << what;
        EXPECT_EQ(trace("start").size(), trace("exit").size()) << what;
    }

    // The ping payload of each pool by tag.
    std::map<std::string, std::string> pings() {
        std::map<std::string, std::string> out;
        for (const auto& payload : events_named("speedtest:ping")) {
            auto v = common::json::parse_value(payload);
            out[*v->find("code")->as_string()] = payload;
        }
        return out;
    }

    test::Chain chain_;
    std::unique_ptr<test::TestBackend> latency_;
    fs::path folder_;
    fs::path singbox_dir_;
    fs::path trace_;
    SpeedtestEnv env_;
    std::string curl_output_ = "1000000";
};

TEST_F(SpeedtestRunTest, RefusedWhileTheTunnelIsUp) {
    serve_config(config_of({{"p1"}}));
    for (const char* state : {"connected", "connecting"}) {
        service_->on("status", std::string(R"({"type":"state","state":")") + state + "\"}");
        for (const CommandError& refused : {run(true, 7).error(), one("p1").error()}) {
            EXPECT_EQ(refused.code, ErrorCode::VpnConnected) << state;
            EXPECT_NE(refused.message.find("Отключите VPN"), std::string::npos) << state;
        }
    }
    EXPECT_TRUE(events().empty());
    EXPECT_TRUE(backend_sent().empty());
    EXPECT_TRUE(log_lines_with("speedtest:").empty());
    EXPECT_TRUE(trace("start").empty());
}

TEST_F(SpeedtestRunTest, ConfigurationErrorsEndTheRunBeforeItStarts) {
    struct Row {
        std::string what;
        std::function<void()> arrange;
        CommandError error;
        bool started;  // "speedtest: started" was logged
    };
    const Row rows[] = {
        {"not signed in", [this] { app_->state->session_token_slot.set(std::nullopt); },
         not_authenticated_error(), false},
        {"session expired", [this] { script("GET", "/vpn-config", {.status = 401}); },
         session_expired_error(), false},
        {"WireGuard session elsewhere",
         [this] {
             script("GET", "/vpn-config", {.status = 409, .body = R"({"error":"wg_busy"})"});
         },
         CommandError("не удалось получить конфиг подписки для проверки"), false},
        {"not JSON", [this] { serve_config("{\"outbounds\":[}"); }, CommandError(""), true},
        {"no pool", [this] { serve_config(R"({"outbounds":[{"type":"direct","tag":"d"}]})"); },
         CommandError("конфиг подписки без прокси-пулов"), true},
        {"no sing-box",
         [this] {
             serve_config(config_of({{"p1"}}));
             env_.singbox_places = places(std::nullopt);
         },
         no_singbox(), true},
    };
    for (const auto& row : rows) {
        sign_in();
        row.arrange();
        const auto before = log_lines_with("speedtest:").size();
        const auto answer = run(false);
        ASSERT_FALSE(answer.has_value()) << row.what;
        if (row.error.message.empty()) {
            const std::string& text = answer.error().message;
            EXPECT_NE(text.find("line 1"), std::string::npos) << text;
            EXPECT_NE(text.find("column"), std::string::npos) << text;
        } else {
            EXPECT_EQ(answer.error(), row.error) << row.what;
        }
        EXPECT_EQ(log_lines_with("speedtest:").size(), before + (row.started ? 1 : 0)) << row.what;
        EXPECT_TRUE(events().empty()) << row.what;
    }
    EXPECT_TRUE(trace("start").empty());
}

TEST_F(SpeedtestRunTest, PingPhaseOnly) {
    service_.reset();  // no service: the run goes on
    serve_config(config_of({{"p1"}, {"p2"}, {"p3", R"("refuse":true)"}}));
    EXPECT_EQ(run(false), 3u);
    const auto seen = events();
    ASSERT_EQ(seen.size(), 5u);
    EXPECT_EQ(seen.front(), "event speedtest:begin 3");
    EXPECT_EQ(seen.back(), "event speedtest:done null");
    const auto by_code = pings();
    ASSERT_EQ(by_code.size(), 3u);
    EXPECT_EQ(by_code.at("p3"), R"({"code":"p3","ping_ms":-1,"alive":false})");
    EXPECT_NE(by_code.at("p1").find(R"("alive":true)"), std::string::npos);
    EXPECT_NE(by_code.at("p2").find(R"("alive":true)"), std::string::npos);
    EXPECT_EQ(log_lines_with("speedtest:"),
              (Strings{"speedtest: started (full=false)", "speedtest: done (3 pools)"}));
    EXPECT_TRUE(app_->runner.runs().empty());
    expect_clean("ping phase");
}

TEST_F(SpeedtestRunTest, SpeedPhaseMeasuresTheLivePoolsFastestFirst) {
    serve_config(config_of({{"p1", R"("rtt_ms":150)"}, {"p2"}, {"p3", R"("refuse":true)"}}));
    curl_output_ = "250000";  // four of them: 8.0 Mbit/s
    EXPECT_EQ(run(true, std::nullopt, "vless"), 3u);
    const auto by_code = pings();
    const auto ms = [&](const std::string& code) {
        return common::json::decode<SpeedtestPing>(by_code.at(code))->ping_ms;
    };
    Strings expected{"event speedtest:begin 3"};
    for (const auto& e : events())
        if (e.starts_with("event speedtest:ping")) expected.push_back(e);
    expected.insert(expected.end(),
                    std::initializer_list<std::string>{
                        "event speedtest:speedphase 2", "event speedtest:start \"p2\"",
                        R"(event speedtest:result {"code":"p2","ping_ms":)" +
                            std::to_string(ms("p2")) + R"(,"mbps":8.0,"status":"ok"})",
                        "event speedtest:start \"p1\"",
                        R"(event speedtest:result {"code":"p1","ping_ms":)" +
                            std::to_string(ms("p1")) + R"(,"mbps":8.0,"status":"ok"})",
                        "event speedtest:done null"});
    EXPECT_EQ(events(), expected);
    EXPECT_EQ(app_->runner.runs().size(), 8u);
    expect_clean("speed phase");
}

// Nothing alive: the phase is announced empty.
TEST_F(SpeedtestRunTest, SpeedPhaseWithNothingAlive) {
    serve_config(config_of({{"p1", R"("refuse":true)"}, {"p2", R"("blackhole":true)"}}));
    env_.speed.probe.try_limit = 300ms;
    EXPECT_EQ(run(true), 2u);
    EXPECT_EQ(events_named("speedtest:speedphase"), Strings{"0"});
    EXPECT_TRUE(events_named("speedtest:start").empty());
    EXPECT_EQ(events().back(), "event speedtest:done null");
    expect_clean("nothing alive");
}

TEST_F(SpeedtestRunTest, TwentyAliveTheTwelveFastestAreMeasured) {
    std::vector<Pool> pools;
    for (int i = 0; i < 20; ++i)
        pools.push_back({"p" + std::to_string(i), R"("rtt_ms":)" + std::to_string(i * 5)});
    serve_config(config_of(pools));
    // Which pools are measured is the point here, not how long a ping may take: on a loaded
    // machine a ping of twenty at once could run out of the usual limit.
    env_.speed.probe.try_limit = 600s;
    env_.speed.warm_up_limit = 300ms;
    curl_output_ = "0";
    EXPECT_EQ(run(true), 20u);
    std::map<std::string, std::int64_t> reported;
    for (const auto& payload : events_named("speedtest:ping")) {
        const auto ping = common::json::decode<SpeedtestPing>(payload);
        ASSERT_TRUE(ping && ping->alive) << payload;
        reported[ping->code] = ping->ping_ms;
    }
    ASSERT_EQ(reported.size(), 20u);
    EXPECT_EQ(events_named("speedtest:speedphase"), Strings{"12"});
    // The measured ones in rising latency, and none left out faster than the slowest measured
    // (equal latencies may stand in either order of finishing).
    const auto starts = events_named("speedtest:start");
    ASSERT_EQ(starts.size(), 12u);
    std::int64_t slowest = -1;
    for (const auto& start : starts) {
        const auto code = *common::json::decode<std::string>(start);
        EXPECT_GE(reported.at(code), slowest) << code;
        slowest = reported.at(code);
        reported.erase(code);
    }
    for (const auto& [code, ms] : reported) EXPECT_GE(ms, slowest) << code << " was left out";
    for (const auto& result : events_named("speedtest:result"))
        EXPECT_NE(result.find(R"("mbps":0.0,"status":"broken")"), std::string::npos) << result;
    expect_clean("twenty");
}

TEST_F(SpeedtestRunTest, AtMostSixteenProbesAtOnce) {
    // The stand-ins hold every probe until the test has seen 16 of them running at once, however
    // slowly a loaded machine starts them; then they let go, and the rest run as permits come
    // free. A limit below 16 never gets there: the test lets go after a minute and fails.
    const auto release = app_->dir.path / "release";
    auto pools = blackholes(40);
    for (auto& pool : pools) pool.fake += R"(,"release":")" + release.string() + "\"";
    serve_config(config_of(pools));
    env_.speed.probe.try_limit = 600s;  // never reached: the release ends each probe
    std::atomic<bool> done{false};
    std::thread releaser([&] {
        const auto until = std::chrono::steady_clock::now() + 60s;
        while (!done && peak_singbox() < 16 && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(5ms);
        std::ofstream{release};
    });
    EXPECT_EQ(run(false), 40u);
    done = true;
    releaser.join();
    EXPECT_EQ(events().front(), "event speedtest:begin 40");
    EXPECT_EQ(events_named("speedtest:ping").size(), 40u);
    // A pool whose port another process took meanwhile is started once more on a new port.
    EXPECT_GE(trace("start").size(), 40u);
    EXPECT_EQ(peak_singbox(), 16);
    expect_clean("forty");
}

TEST_F(SpeedtestRunTest, StopInThePingPhase) {
    serve_config(config_of(blackholes(26)));
    env_.speed.probe.try_limit = 4000ms;
    std::atomic<bool> done{false};
    std::atomic<std::size_t> ended_before_stop{0};
    std::thread stopper([&] {
        // Once 16 probes have their sing-box: the other 10 wait for a permit.
        while (!done && trace("start").size() < 16) std::this_thread::sleep_for(5ms);
        app_->state->speedtest_stop->store(true);
        // A probe that ended before the stop (its stand-in lost the race for its port, say)
        // handed its permit to a waiting one; counted after the stop, this bounds those.
        ended_before_stop = events_named("speedtest:ping").size();
    });
    EXPECT_EQ(run(true), 26u);
    done = true;
    stopper.join();
    // After the stop no waiting probe starts: 16 when none ended early, as on a quiet machine.
    const auto started = trace("start").size();
    EXPECT_GE(started, 16u);
    EXPECT_LE(started, 16u + ended_before_stop);
    EXPECT_EQ(events_named("speedtest:ping").size(), started);
    EXPECT_EQ(events_named("speedtest:speedphase"), Strings{"0"});
    EXPECT_TRUE(events_named("speedtest:start").empty());
    EXPECT_EQ(events().back(), "event speedtest:done null");
    EXPECT_EQ(log_lines_with("speedtest: done"), Strings{"speedtest: done (26 pools)"});
    expect_clean("stopped");
}

// Stops the run when the third pool's measurement starts.
class StopAtThirdStart final : public EventEmitter {
  public:
    explicit StopAtThirdStart(AppState& state) : state_(state) {}
    void emit(std::string_view name, std::string_view payload) override {
        std::lock_guard lock(mutex_);
        seen.push_back(std::string(name) + " " + std::string(payload));
        if (name == "speedtest:start" && ++starts_ == 3) state_.speedtest_stop->store(true);
    }
    Strings seen;

  private:
    AppState& state_;
    std::mutex mutex_;
    int starts_ = 0;
};

TEST_F(SpeedtestRunTest, StopInTheSpeedPhaseAndAStopBeforeTheRun) {
    serve_config(config_of({{"p1"}, {"p2"}, {"p3"}, {"p4"}, {"p5"}}));
    app_->state->speedtest_stop->store(true);  // before the run: cleared once it has its config
    StopAtThirdStart events(*app_->state);
    auto handle = app_->handle();
    AppHandle stopping{*app_->state,     events,           handle.window,  handle.tasks,
                       handle.processes, handle.autostart, handle.updater, handle.process,
                       handle.tunnel,    handle.traffic};
    EXPECT_EQ(run_speedtest(stopping, env_, {.prefer = {}, .user_service_id = {}, .full = true}),
              5u);
    Strings tail;
    for (const auto& e : events.seen)
        if (!e.starts_with("speedtest:ping")) tail.push_back(e.substr(0, e.find(' ')));
    EXPECT_EQ(tail, (Strings{"speedtest:begin", "speedtest:speedphase", "speedtest:start",
                             "speedtest:result", "speedtest:start", "speedtest:result",
                             "speedtest:start", "speedtest:result", "speedtest:done"}));
    EXPECT_EQ(trace("start").size(), 5u + 3u);
    expect_clean("stopped in the speed phase");
}

TEST_F(SpeedtestRunTest, TheConfigurationCache) {
    const std::string cached = config_of({{"c1", R"("refuse":true)"}});
    const std::string fetched = config_of({{"f1", R"("refuse":true)"}, {"f2", R"("refuse":true)"}});
    serve_config(fetched);
    cache_put_vless(7, cached);
    // Cached for the service: no backend request, whatever its age.
    EXPECT_EQ(run(false, 7), 1u);
    EXPECT_TRUE(backend_sent().empty());
    // Fetched for another service on the VLESS path: cached.
    EXPECT_EQ(run(false, 8, "vless"), 2u);
    EXPECT_EQ(cached_vless_config(8, std::nullopt), fetched);
    // Without a service: neither read nor written.
    EXPECT_EQ(run(false), 2u);
    // WireGuard, or a text the next connect could not use: not cached.
    EXPECT_EQ(run(false, 9, "wg"), 2u);
    EXPECT_EQ(cached_vless_config(9, std::nullopt), std::nullopt);
    serve_config(R"({"outbounds":[]})");
    EXPECT_FALSE(run(false, 10));
    EXPECT_EQ(cached_vless_config(10, std::nullopt), std::nullopt);
    EXPECT_EQ(backend_sent(),
              (Strings{"GET /vpn-config?prefer=vless&userServiceId=8&awg=1",
                       "GET /vpn-config?awg=1", "GET /vpn-config?prefer=wg&userServiceId=9&awg=1",
                       "GET /vpn-config?userServiceId=10&awg=1"}));
    EXPECT_EQ(cached_vless_config(7, std::nullopt), cached);
}

TEST_F(SpeedtestRunTest, OnePool) {
    serve_config(config_of({{"DE"}, {"nl"}}));
    service_.reset();  // no service: measured
    curl_output_ = "1000000";
    app_->state->speedtest_stop->store(true);  // no effect on it
    EXPECT_EQ(one("DE"), 32.0);
    EXPECT_EQ(app_->runner.runs().size(), 4u);
    EXPECT_EQ(one("de"), std::unexpected(std::string("сервер не найден в подписке")));
    EXPECT_EQ(one("xx"), std::unexpected(std::string("сервер не найден в подписке")));
    curl_output_ = "";
    EXPECT_EQ(one("nl"), 0.0);
    env_.singbox_places = places(std::nullopt);
    EXPECT_EQ(one("xx"), std::unexpected(std::string("сервер не найден в подписке")));
    EXPECT_EQ(one("nl"), std::unexpected(no_singbox()));
    EXPECT_TRUE(events().empty());
    EXPECT_TRUE(log_lines_with("speedtest").empty());
    expect_clean("one pool");
}

// Through the real table: the arguments are checked in order before anything runs, and the
// answers are written as the page reads them.
TEST_F(SpeedtestRunTest, ThroughTheCommandTable) {
    serve_config(config_of({{"p1", R"("refuse":true)"}}));
    ::setenv("VELKA_SINGBOX_DIR", singbox_dir_.c_str(), 1);
    auto options = speedtest_options();
    const auto saved = options;
    options.file_urls = env_.speed.file_urls;
    set_speedtest_options(options);
    curl_output_ = "";
    const std::pair<std::string, std::string> rejected[] = {
        {R"({"prefer":1,"userServiceId":"x"})",
         "invalid args `prefer` for command `run_speedtest`"},
        {R"({"userServiceId":"x"})", "invalid args `userServiceId` for command `run_speedtest`"},
        {R"({"prefer":"vless"})", "invalid args `full` for command `run_speedtest`"},
        {R"({"full":1})", "invalid args `full` for command `run_speedtest`"},
    };
    for (const auto& [args, error] : rejected) {
        const auto answer = call("run_speedtest", args);
        ASSERT_FALSE(answer) << args;
        EXPECT_TRUE(answer.error().message.starts_with(error)) << answer.error().message;
    }
    const auto answer = call("speedtest_one", R"({"userServiceId":2.5,"code":7})");
    ASSERT_FALSE(answer);
    EXPECT_TRUE(
        answer.error().message.starts_with("invalid args `userServiceId` for command "
                                           "`speedtest_one`"))
        << answer.error().message;
    EXPECT_TRUE(events().empty());
    EXPECT_TRUE(backend_sent().empty());

    EXPECT_EQ(call("run_speedtest", R"({"full":false})"), "1");
    EXPECT_EQ(call("speedtest_one", R"({"code":"p1"})"), "0.0");
    EXPECT_EQ(call("speedtest_one", R"({"code":"p2"})"),
              std::unexpected(std::string("сервер не найден в подписке")));
    set_speedtest_options(saved);
    ::unsetenv("VELKA_SINGBOX_DIR");
    // The product's own folder for the temporary files: nothing left there either.
    const auto prefix = "vvpn-sp-" + std::to_string(platform::current_process_id()) + "-";
    for (const auto& entry : fs::directory_iterator(pool_config_folder().value()))
        EXPECT_FALSE(entry.path().filename().string().starts_with(prefix)) << entry.path();
    EXPECT_EQ(trace("start").size(), trace("exit").size());
}

}  // namespace
}  // namespace velka::core::testing
