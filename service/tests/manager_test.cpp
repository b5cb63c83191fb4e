#include "velka/service/manager.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fuse.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>
#include <utility>

#include "velka/common/service_texts.hpp"
#include "velka/platform/testing/fake_process_runner.hpp"
#include "velka/platform/testing/stalling_folder.hpp"
#include "velka/service/singbox_config.hpp"
#include "velka/service/singbox_launch.hpp"
#include "velka/test_support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using velka::common::ConnState;
using velka::common::Response;
using velka::platform::ChildProcess;
using velka::platform::ExitStatus;
using velka::platform::UniqueFd;
using velka::service::FirewallPolicy;

// A sing-box whose answers the test scripts: output through real pipes, a status query that
// can fail, an end that the test brings about (seen at once through its exit watch), and a record
// of whether it was stopped.
class ScriptedChild final : public ChildProcess {
  public:
    struct Script {
        bool query_fails = false;
        // sing-box ends just after the start check found it running.
        bool dies_after_check = false;
        std::atomic<bool> terminated{false};
        std::atomic<bool> died{false};
        UniqueFd out_write;
        UniqueFd exit_read;
        UniqueFd exit_write;

        // sing-box ends by itself, and its output closes with it.
        void die() {
            died = true;
            out_write.reset();
            exit_write.reset();
        }
    };

    explicit ScriptedChild(std::shared_ptr<Script> script) : script_(std::move(script)) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) == 0) {
            out_read_.reset(fds[0]);
            script_->out_write.reset(fds[1]);
        }
        if (::pipe2(fds, O_CLOEXEC) == 0) {
            script_->exit_read.reset(fds[0]);
            script_->exit_write.reset(fds[1]);
        }
    }
    // A child that is let go has ended: its output closes.
    ~ScriptedChild() override { script_->out_write.reset(); }
    int pid() const override { return 0; }
    UniqueFd take_stdout() override { return std::move(out_read_); }
    UniqueFd take_stderr() override { return {}; }
    std::expected<std::optional<ExitStatus>, std::string> try_wait() override {
        if (script_->query_fails)
            return std::unexpected(std::string("No child processes (os error 10)"));
        if (script_->terminated || script_->died) return ExitStatus{0, 15};
        if (std::exchange(script_->dies_after_check, false)) script_->die();
        return std::optional<ExitStatus>{};
    }
    std::expected<ExitStatus, std::string> wait() override { return ExitStatus{0, 15}; }
    std::expected<ExitStatus, std::string> terminate(std::chrono::milliseconds) override {
        script_->terminated = true;
        script_->out_write.reset();
        return ExitStatus{0, 15};
    }
    velka::platform::ExitWatch watch_exit() override {
        return velka::platform::ExitWatch(
            UniqueFd(::fcntl(script_->exit_read.get(), F_DUPFD_CLOEXEC, 0)));
    }

  private:
    std::shared_ptr<Script> script_;
    UniqueFd out_read_;
};

// News of firewall changes that the test gives.
struct News {
    std::mutex lock;
    std::condition_variable cv;
    std::optional<velka::service::FirewallNews> pending;
    void give(velka::service::FirewallNews news) {
        {
            std::lock_guard guard(lock);
            pending = std::move(news);
        }
        cv.notify_all();
    }
};

struct GivenWatch final : velka::service::FirewallWatch {
    std::shared_ptr<News> news;
    explicit GivenWatch(std::shared_ptr<News> n) : news(std::move(n)) {}
    velka::service::FirewallNews wait(std::chrono::milliseconds period) override {
        std::unique_lock guard(news->lock);
        news->cv.wait_for(guard, period, [this] { return news->pending.has_value(); });
        return std::exchange(news->pending, std::nullopt).value_or(velka::service::FirewallNews{});
    }
};

// News of changes made by others, as the watch tells them.
velka::service::FirewallNews changes(int count) {
    velka::service::FirewallNews news;
    news.changes = count;
    news.by = "nft (pid 7)";
    return news;
}

// Records each policy, with the run of sing-box it lets out, and fails those the test names,
// with the time it was asked for; says whether a block stands as the test sets it, and what each
// look at the block finds (intact once the test's answers are used up); gives the news the test
// gives.
struct RecordingFirewall final : velka::service::Firewall {
    std::mutex lock;
    std::deque<std::expected<velka::service::BlockState, std::string>> looks;
    std::shared_ptr<News> news = std::make_shared<News>();
    std::atomic<int> looked{0};
    std::expected<velka::service::BlockState, std::string> check_block() override {
        std::lock_guard guard(lock);
        ++looked;
        if (looks.empty()) return velka::service::BlockState::Intact;
        auto found = looks.front();
        looks.pop_front();
        return found;
    }
    std::atomic<int> watches{0};
    std::unique_ptr<velka::service::FirewallWatch> watch() override {
        ++watches;
        return std::make_unique<GivenWatch>(news);
    }
    std::vector<FirewallPolicy> applied;
    std::vector<std::optional<std::uint32_t>> runs;  // the run each policy let out
    std::vector<std::chrono::steady_clock::time_point> when;
    std::set<FirewallPolicy> failing;
    std::expected<bool, std::string> standing = false;
    std::optional<std::uint32_t> run;
    std::expected<bool, std::string> blocked() override { return standing; }
    std::expected<void, std::string> apply(FirewallPolicy policy) override {
        std::lock_guard guard(lock);
        applied.push_back(policy);
        runs.push_back(run);
        when.push_back(std::chrono::steady_clock::now());
        if (failing.contains(policy))
            return std::unexpected(std::string("nft failed to run: boom"));
        return {};
    }
    bool exempt_singbox_run(std::optional<std::uint32_t> mark) override {
        std::lock_guard guard(lock);
        return std::exchange(run, mark) != mark;
    }
    std::vector<FirewallPolicy> seen() {
        std::lock_guard guard(lock);
        return applied;
    }
};

class ManagerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::filesystem::create_directories(root_ / "bin");
        std::ofstream(root_ / "bin" / "sing-box") << "";
        std::filesystem::permissions(root_ / "bin" / "sing-box", std::filesystem::perms(0755));
        ::setenv("VELKA_SINGBOX_DIR", (root_ / "bin").c_str(), 1);
        ::setenv("VELKA_SERVICE_DIR", (root_ / "service").c_str(), 1);
        settings_.service_dir = root_ / "service";
        settings_.work_dir = root_ / "service" / "sing-box";
        settings_.inputs_dir = root_ / "service" / "inputs";
        settings_.timing = {0ms, 20ms, 10ms, 0ms};
        settings_.sys_class_net = root_ / "net";
        runner_.on_spawn = [this](const velka::platform::SpawnOptions&) {
            return std::expected<std::unique_ptr<ChildProcess>, std::string>(
                std::make_unique<ScriptedChild>(script_));
        };
    }
    void TearDown() override {
        ::unsetenv("VELKA_SINGBOX_DIR");
        ::unsetenv("VELKA_SERVICE_DIR");
    }

    std::string singbox_log() const {
        std::ifstream in(root_ / "service" / "logs" / "singbox.log");
        return std::string((std::istreambuf_iterator<char>(in)), {});
    }

    velka::test::TempDir tmp_;
    const std::filesystem::path root_ = tmp_.path;
    velka::service::ManagerSettings settings_;
    velka::platform::FakeProcessRunner runner_;
    RecordingFirewall firewall_;
    std::shared_ptr<ScriptedChild::Script> script_ = std::make_shared<ScriptedChild::Script>();
};

Response error_state(const std::string& text) {
    return Response{Response::State{ConnState::Error, text}};
}

TEST_F(ManagerTest, AnUnanswerableStatusQueryStopsSingboxBeforeReporting) {
    script_->query_fails = true;
    velka::service::Manager manager(runner_, firewall_, settings_);
    EXPECT_EQ(manager.connect("{}", false),
              error_state("ожидание sing-box: No child processes (os error 10)"));
    EXPECT_TRUE(script_->terminated);
    EXPECT_FALSE(std::filesystem::exists(root_ / "service" / "singbox-config.json"));
}

TEST_F(ManagerTest, StartFailuresAnswerErrorAndLeaveNothingRunning) {
    struct Case {
        std::function<void()> arrange;
        std::string reply;
    };
    const Case cases[] = {
        {[this] {
             runner_.on_spawn = [](const velka::platform::SpawnOptions&) {
                 return std::expected<std::unique_ptr<ChildProcess>, std::string>(
                     std::unexpected(std::string("Permission denied (os error 13)")));
             };
         },
         "не удалось запустить sing-box: Permission denied (os error 13)"},
    };
    for (const auto& c : cases) {
        c.arrange();
        velka::service::Manager manager(runner_, firewall_, settings_);
        const auto reply = manager.connect("{}", false);
        const auto* state = std::get_if<Response::State>(&reply.value);
        ASSERT_TRUE(state);
        EXPECT_EQ(state->state, ConnState::Error);
        EXPECT_TRUE(state->error && state->error->starts_with(c.reply)) << *state->error;
        EXPECT_EQ(manager.status(), reply);
    }
}

TEST_F(ManagerTest, DisconnectWhileIdleLiftsTheFirewallAndSaysNothingOfSingbox) {
    velka::service::Manager manager(runner_, firewall_, settings_);
    EXPECT_EQ(manager.disconnect(), (Response{Response::State{ConnState::Idle, std::nullopt}}));
    EXPECT_EQ(firewall_.seen(), std::vector<FirewallPolicy>{FirewallPolicy::Open});
    EXPECT_EQ(singbox_log(), "");
}

// A connect holds the operation lock through its start check; status must not wait for it. The
// check is long beside the bound, so that a loaded machine's delays cannot blur the two.
TEST_F(ManagerTest, StatusDuringTheStartCheckAnswersIdleAtOnce) {
    settings_.timing.start_check = 3s;
    velka::service::Manager manager(runner_, firewall_, settings_);
    std::thread connecting([&] { (void)manager.connect("{}", false); });
    while (runner_.spawned().empty()) std::this_thread::sleep_for(1ms);
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_EQ(manager.status(), (Response{Response::State{ConnState::Idle, std::nullopt}}));
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 1500ms);
    connecting.join();
    EXPECT_EQ(manager.status(), (Response{Response::State{ConnState::Connected, std::nullopt}}));
}

// Output that is not UTF-8 ends the copying to the log, but sing-box is never left blocked on
// a full pipe: everything it writes afterwards is still read.
TEST_F(ManagerTest, OutputAfterABadLineIsDrainedButNotLogged) {
    ::signal(SIGPIPE, SIG_IGN);  // a reader that gave up must fail the test, not end it
    velka::service::Manager manager(runner_, firewall_, settings_);
    ASSERT_EQ(manager.connect("{}", false),
              (Response{Response::State{ConnState::Connected, std::nullopt}}));
    const int out = script_->out_write.get();
    const std::string head = "first line\n\xff\xfe broken\nafter the break\n";
    ASSERT_EQ(::write(out, head.data(), head.size()), static_cast<ssize_t>(head.size()));
    // Far more than a pipe holds: this only completes when the service keeps reading.
    const std::string chunk(64 * 1024, 'x');
    std::atomic<bool> written{false};
    std::thread writer([&] {
        for (int i = 0; i < 32; ++i)
            if (::write(out, chunk.data(), chunk.size()) < 0) return;
        written = true;
    });
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!written && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(written);
    (void)manager.disconnect();  // closes the pipe, which ends the writer if still blocked
    writer.join();
    const auto log = singbox_log();
    EXPECT_NE(log.find("first line"), std::string::npos);
    EXPECT_EQ(log.find("broken"), std::string::npos);
    EXPECT_EQ(log.find("after the break"), std::string::npos);
}

}  // namespace

namespace {

const Response kConnected{Response::State{ConnState::Connected, std::nullopt}};

bool eventually(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!done() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(2ms);
    return done();
}

// The state says what the firewall did: a block that went up, one that did not, none asked for,
// and a block that could not be lifted.
TEST_F(ManagerTest, TheStateTellsWhatTheKillSwitchDid) {
    struct Case {
        const char* name;
        std::set<FirewallPolicy> failing;
        bool kill_switch;
        bool drop;  // else disconnect
        Response status;
        std::vector<FirewallPolicy> applied;  // after the connect's own lift
    };
    const Case cases[] = {
        {"drop, block up",
         {},
         true,
         true,
         error_state("соединение разорвано (kill-switch активен)"),
         {FirewallPolicy::Blocked}},
        {"drop, block failed",
         {FirewallPolicy::Blocked},
         true,
         true,
         error_state("соединение разорвано (kill-switch не сработал: nft failed to run: boom)"),
         {FirewallPolicy::Blocked}},
        {"drop without kill switch", {}, false, true, error_state("соединение разорвано"), {}},
        {"disconnect, lift failed",
         {},
         true,
         false,
         error_state("не удалось снять kill-switch: nft failed to run: boom"),
         {FirewallPolicy::Open}},
    };
    for (const auto& c : cases) {
        RecordingFirewall firewall;
        script_ = std::make_shared<ScriptedChild::Script>();
        velka::service::Manager manager(runner_, firewall, settings_);
        ASSERT_EQ(manager.connect("{}", c.kill_switch), kConnected) << c.name;
        firewall.failing = c.failing;
        const auto lifts = firewall.seen().size();
        if (c.drop) {
            script_->die();
            // The watcher has settled the drop once it has let the ended sing-box go.
            EXPECT_TRUE(eventually([&] { return script_->terminated.load(); })) << c.name;
        } else {
            firewall.failing.insert(FirewallPolicy::Open);
            EXPECT_EQ(manager.disconnect(), c.status) << c.name;
        }
        EXPECT_EQ(manager.status(), c.status) << c.name;
        const auto seen = firewall.seen();
        EXPECT_EQ(std::vector<FirewallPolicy>(seen.begin() + lifts, seen.end()), c.applied)
            << c.name;
    }
}

// With the kill switch on, a tunnel that fails to start leaves the machine blocked, however it
// failed, and says so.
TEST_F(ManagerTest, AFailedStartWithTheKillSwitchBlocks) {
    struct Case {
        const char* config;
        std::function<void()> arrange;
    };
    const Case cases[] = {
        {"{oops", [] {}},
        {"{}", [this] { script_->died = true; }},  // sing-box ends during the start check
        {"{}",
         [this] {
             runner_.on_spawn = [](const velka::platform::SpawnOptions&) {
                 return std::expected<std::unique_ptr<ChildProcess>, std::string>(
                     std::unexpected(std::string("Permission denied (os error 13)")));
             };
         }},
    };
    for (const auto& c : cases) {
        RecordingFirewall firewall;
        c.arrange();
        velka::service::Manager manager(runner_, firewall, settings_);
        const auto reply = manager.connect(c.config, true);
        const auto* state = std::get_if<Response::State>(&reply.value);
        ASSERT_TRUE(state && state->error);
        EXPECT_EQ(state->state, ConnState::Error);
        EXPECT_TRUE(state->error->ends_with(" (kill-switch активен)")) << *state->error;
        EXPECT_EQ(firewall.seen().back(), FirewallPolicy::Blocked) << *state->error;
        EXPECT_EQ(manager.status(), reply);
    }
}

// The watcher hears of sing-box's end through the exit watch, long before its period.
TEST_F(ManagerTest, TheBlockFollowsTheEndAtOnceNotAtTheNextWatch) {
    settings_.timing.watch_period = 60s;
    RecordingFirewall firewall;
    {
        velka::service::Manager manager(runner_, firewall, settings_);
        ASSERT_EQ(manager.connect("{}", true), kConnected);
        const auto died = std::chrono::steady_clock::now();
        script_->die();
        ASSERT_TRUE(eventually([&] { return firewall.seen().back() == FirewallPolicy::Blocked; }));
        EXPECT_LT(firewall.when.back() - died, 5s);
        (void)manager.disconnect();
    }
}

}  // namespace

namespace {

const Response kIdle{Response::State{ConnState::Idle, std::nullopt}};

// With the kill switch the block is up before sing-box starts, so that its death needs no
// reaction; without, there is none. A block that cannot be put up starts no tunnel.
TEST_F(ManagerTest, TheBlockStandsBeforeSingboxStarts) {
    struct Case {
        const char* name;
        bool kill_switch;
        bool block_fails;
        Response reply;
        std::vector<FirewallPolicy> at_start;  // the policies applied when sing-box started
    };
    const Case cases[] = {
        {"kill switch", true, false, kConnected, {FirewallPolicy::Open, FirewallPolicy::Blocked}},
        {"none", false, false, kConnected, {FirewallPolicy::Open}},
        {"block refused",
         true,
         true,
         error_state("kill-switch не сработал: nft failed to run: boom"),
         {}},
    };
    for (const auto& c : cases) {
        RecordingFirewall firewall;
        script_ = std::make_shared<ScriptedChild::Script>();
        if (c.block_fails) firewall.failing = {FirewallPolicy::Blocked};
        std::vector<FirewallPolicy> at_start;
        runner_.on_spawn = [&](const velka::platform::SpawnOptions&) {
            at_start = firewall.seen();
            return std::expected<std::unique_ptr<ChildProcess>, std::string>(
                std::make_unique<ScriptedChild>(script_));
        };
        velka::service::Manager manager(runner_, firewall, settings_);
        EXPECT_EQ(manager.connect("{}", c.kill_switch), c.reply) << c.name;
        EXPECT_EQ(at_start, c.at_start) << c.name;
        EXPECT_EQ(manager.status(), c.reply) << c.name;
    }
}

// A block found at start (a killed service left it) stays, and the state says so as after a
// drop, until the user disconnects; it no longer lets out the run of sing-box that ended with the
// service. Without one, or when nftables cannot say, the service starts idle. Nothing is lifted
// at start.
TEST_F(ManagerTest, AStartKeepsABlockLeftStanding) {
    struct Case {
        const char* name;
        std::expected<bool, std::string> standing;
        Response status;
        std::vector<FirewallPolicy> at_start;
    };
    const Case cases[] = {
        {"a block stands",
         true,
         error_state("соединение разорвано (kill-switch активен)"),
         {FirewallPolicy::Blocked}},
        {"none", false, kIdle, {}},
        {"unknown", std::unexpected(std::string("nftables unavailable: boom")), kIdle, {}},
    };
    for (const auto& c : cases) {
        RecordingFirewall firewall;
        firewall.standing = c.standing;
        velka::service::Manager manager(runner_, firewall, settings_);
        manager.keep_found_block();
        EXPECT_EQ(manager.status(), c.status) << c.name;
        // Put up again as it stands while no sing-box runs.
        EXPECT_EQ(firewall.seen(), c.at_start) << c.name;
        EXPECT_EQ(firewall.runs, std::vector<std::optional<std::uint32_t>>(c.at_start.size()))
            << c.name;
        firewall.applied.clear();
        EXPECT_EQ(manager.disconnect(), kIdle) << c.name;
        EXPECT_EQ(firewall.seen(), std::vector<FirewallPolicy>{FirewallPolicy::Open}) << c.name;
    }
}

// sing-box ends between the start check and the watcher's first look: the connect's answer was
// true when given, but no status after the end answers `connected`, whether or not the watcher
// has settled the drop yet; the watcher then puts the block up again.
TEST_F(ManagerTest, AStatusAfterSingboxEndedNeverAnswersConnected) {
    for (const bool kill_switch : {false, true}) {
        RecordingFirewall firewall;
        script_ = std::make_shared<ScriptedChild::Script>();
        script_->dies_after_check = true;
        velka::service::Manager manager(runner_, firewall, settings_);
        ASSERT_EQ(manager.connect("{}", kill_switch), kConnected);
        const auto dropped = error_state(kill_switch ? "соединение разорвано (kill-switch активен)"
                                                     : "соединение разорвано");
        EXPECT_EQ(manager.status(), dropped) << kill_switch;
        // The watcher has settled the drop once it has let the ended sing-box go.
        ASSERT_TRUE(eventually([&] { return script_->terminated.load(); }));
        EXPECT_EQ(manager.status(), dropped) << kill_switch;
        const auto seen = firewall.seen();
        EXPECT_EQ(std::count(seen.begin(), seen.end(), FirewallPolicy::Blocked),
                  kill_switch ? 2 : 0);
    }
}

}  // namespace

namespace {

using velka::service::BlockState;

// While a tunnel with the kill switch runs, a change the watch tells of is put back at once,
// without a look first (the change may be undone by then, and count all the same), and named in
// the state; where the news cannot tell, a look decides: a block removed, changed or that cannot
// be looked at is put back. One that cannot be put back, or does not stand as put up afterwards,
// or two changes in one news, stop the tunnel, with the block put up before sing-box stops and
// once more after.
TEST_F(ManagerTest, TheWatchPutsTheBlockBackOrStopsTheTunnel) {
    using Look = std::expected<BlockState, std::string>;
    const auto put_back = Response{Response::State{
        ConnState::Connected,
        "правила kill-switch изменены извне и восстановлены (kill-switch активен)"}};
    const std::string broken = "kill-switch нарушен извне, туннель остановлен";
    const auto look = velka::service::FirewallNews::asking_for_a_look();
    struct Case {
        const char* name;
        velka::service::FirewallNews news;
        std::vector<Look> looks;  // the news's look where it asks for one, then the one after
        bool block_fails;
        Response status;
        const char* logged;
        int raised;  // blocks put up after it
    };
    const Case cases[] = {
        {"a change told of, undone at once",
         changes(1),
         {BlockState::Intact},
         false,
         put_back,
         "kill-switch: the firewall's table was changed from outside by nft (pid 7)",
         1},
        {"two changes told of at once",
         changes(2),
         {},
         false,
         error_state(broken + " (kill-switch активен)"),
         "kill-switch: the firewall's table was changed 2 times from outside, the last by nft "
         "(pid 7)",
         2},
        {"removed, found by a look",
         look,
         {BlockState::Missing, BlockState::Intact},
         false,
         put_back,
         "kill-switch: the firewall's table was removed from outside",
         1},
        {"changed, found by a look",
         look,
         {BlockState::Changed, BlockState::Intact},
         false,
         put_back,
         "kill-switch: the firewall's table was changed from outside",
         1},
        {"cannot be looked at",
         look,
         {std::unexpected(std::string("nft failed: x")), BlockState::Intact},
         false,
         put_back,
         "kill-switch: the block cannot be looked at: nft failed: x",
         1},
        {"put back, but not as put up",
         changes(1),
         {BlockState::Changed},
         false,
         error_state(broken + " (kill-switch активен)"),
         "kill-switch: the table does not stand as put up",
         3},
        {"cannot be put back",
         changes(1),
         {},
         true,
         error_state(broken + " (kill-switch не сработал: nft failed to run: boom)"),
         "kill-switch: firewall BLOCK failed: nft failed to run: boom",
         3},
    };
    for (const auto& c : cases) {
        RecordingFirewall firewall;
        script_ = std::make_shared<ScriptedChild::Script>();
        velka::service::Manager manager(runner_, firewall, settings_);
        ASSERT_EQ(manager.connect("{}", true), kConnected) << c.name;
        // The watch's first look, which covers the start, is not the case's.
        ASSERT_TRUE(eventually([&] { return firewall.looked.load() > 0; })) << c.name;
        const auto applied = firewall.seen().size();
        {
            std::lock_guard guard(firewall.lock);
            firewall.looks.assign(c.looks.begin(), c.looks.end());
            if (c.block_fails) firewall.failing = {FirewallPolicy::Blocked};
        }
        firewall.news->give(c.news);
        EXPECT_TRUE(eventually([&] { return manager.status() == c.status; }))
            << c.name << ": "
            << std::get<Response::State>(manager.status().value).error.value_or("");
        const auto seen = firewall.seen();
        // Put back; or (after an attempt to put it back, where one was made) before the stop and
        // once more after it.
        EXPECT_EQ(std::vector<FirewallPolicy>(seen.begin() + applied, seen.end()),
                  std::vector<FirewallPolicy>(c.raised, FirewallPolicy::Blocked))
            << c.name;
        EXPECT_EQ(script_->terminated.load(), c.status != put_back) << c.name;
        {
            std::lock_guard guard(firewall.lock);
            EXPECT_TRUE(firewall.looks.empty()) << c.name << ": looked at other times";
        }
        std::ifstream in(root_ / "service" / "logs" / "service.log");
        const std::string log((std::istreambuf_iterator<char>(in)), {});
        EXPECT_NE(log.find(c.logged), std::string::npos) << c.name;
    }
}

// A block changed again soon after its repair (within the tamper window) stops the tunnel, as one
// that cannot be put back does: something keeps breaking it, and each moment between a change and
// its repair may let traffic out. A change after the window is put back like the first. A change
// undone at once counts as any other: the looks after each repair find the block intact.
TEST_F(ManagerTest, ABlockChangedAgainSoonAfterItsRepairStopsTheTunnel) {
    const auto put_back = Response{Response::State{
        ConnState::Connected,
        "правила kill-switch изменены извне и восстановлены (kill-switch активен)"}};
    struct Case {
        const char* name;
        std::chrono::milliseconds window;
        Response status;  // after the second change
    };
    const Case cases[] = {
        {"within the window", 60s,
         error_state("kill-switch нарушен извне, туннель остановлен (kill-switch активен)")},
        {"after it", 0ms, put_back},
    };
    for (const auto& c : cases) {
        settings_.timing.tamper_window = c.window;
        RecordingFirewall firewall;
        script_ = std::make_shared<ScriptedChild::Script>();
        velka::service::Manager manager(runner_, firewall, settings_);
        ASSERT_EQ(manager.connect("{}", true), kConnected) << c.name;
        const auto connected = firewall.seen().size();
        for (std::size_t change = 1; change <= 2; ++change) {
            firewall.news->give(changes(1));
            if (change == 1) {
                ASSERT_TRUE(eventually([&] { return manager.status() == put_back; })) << c.name;
            }
        }
        // Put back twice, or back once and up before and after the stop.
        const auto blocks = c.status == put_back ? 2u : 3u;
        EXPECT_TRUE(eventually([&] { return firewall.seen().size() == connected + blocks; }))
            << c.name;
        EXPECT_TRUE(eventually([&] { return manager.status() == c.status; }))
            << c.name << ": "
            << std::get<Response::State>(manager.status().value).error.value_or("");
        EXPECT_EQ(firewall.seen().back(), FirewallPolicy::Blocked) << c.name;
        EXPECT_EQ(script_->terminated.load(), c.status != put_back) << c.name;
    }
}

// Each run of sing-box gets a mark of its own, in its configuration and in the block that goes up
// before it starts. Once the run has ended (it died, failed to start, or was stopped) no block
// lets its mark out, so that a socket it marked and handed to another process gets nothing out.
TEST_F(ManagerTest, TheBlockLetsOutOnlyTheRunThatGoesOn) {
    struct Case {
        const char* name;
        std::function<void()> before;  // before the connect
        std::function<void(velka::service::Manager&)> end;
        std::optional<FirewallPolicy> last;  // what stands afterwards
    };
    const Case cases[] = {
        {"sing-box dies", [] {},
         [this](velka::service::Manager&) {
             script_->die();
             ASSERT_TRUE(eventually([&] { return script_->terminated.load(); }));
         },
         FirewallPolicy::Blocked},
        {"it fails to start", [this] { script_->died = true; }, [](velka::service::Manager&) {},
         FirewallPolicy::Blocked},
        {"a disconnect", [] {},
         [](velka::service::Manager& manager) { EXPECT_EQ(manager.disconnect(), kIdle); },
         FirewallPolicy::Open},
    };
    RecordingFirewall firewall;
    velka::service::Manager manager(runner_, firewall, settings_);
    std::set<std::uint32_t> marks;
    for (const auto& c : cases) {
        script_ = std::make_shared<ScriptedChild::Script>();
        c.before();
        std::optional<std::uint32_t> let_out, configured;
        runner_.on_spawn = [&](const velka::platform::SpawnOptions&) {
            {
                std::lock_guard guard(firewall.lock);
                let_out = firewall.runs.back();
            }
            std::ifstream in(settings_.service_dir / velka::service::kSingboxConfigFile);
            const auto config = nlohmann::json::parse(in, nullptr, false);
            if (config.is_object() && config["route"]["default_mark"].is_number_unsigned())
                configured = config["route"]["default_mark"].get<std::uint32_t>();
            return std::expected<std::unique_ptr<ChildProcess>, std::string>(
                std::make_unique<ScriptedChild>(script_));
        };
        (void)manager.connect("{}", true);
        ASSERT_TRUE(let_out) << c.name << ": the block let out no run while it started";
        EXPECT_EQ(configured, let_out) << c.name;
        EXPECT_EQ(*let_out & 0xffff0000u, velka::service::kSingboxMarkTag) << c.name;
        EXPECT_TRUE(marks.insert(*let_out).second) << c.name << ": a mark of an earlier run";
        c.end(manager);
        std::lock_guard guard(firewall.lock);
        EXPECT_EQ(firewall.applied.back(), c.last) << c.name;
        EXPECT_EQ(firewall.runs.back(), std::nullopt) << c.name;
        EXPECT_EQ(firewall.run, std::nullopt) << c.name;
    }
}

// A tunnel without the kill switch is not watched: a look finding no table would otherwise put up
// a block nobody asked for.
TEST_F(ManagerTest, OnlyATunnelWithTheKillSwitchIsWatched) {
    for (const bool kill_switch : {false, true}) {
        RecordingFirewall firewall;
        script_ = std::make_shared<ScriptedChild::Script>();
        velka::service::Manager manager(runner_, firewall, settings_);
        ASSERT_EQ(manager.connect("{}", kill_switch), kConnected);
        EXPECT_EQ(firewall.watches.load(), kill_switch ? 1 : 0);
    }
}

// A sing-box that cannot run is found out before any block goes up, with or without the kill
// switch: the machine is never cut off by a tunnel that can never start.
TEST_F(ManagerTest, ASingboxThatCannotRunRaisesNoBlock) {
    const auto program = root_ / "bin" / "sing-box";
    struct Case {
        const char* name;
        std::function<void()> arrange;
    };
    const Case cases[] = {
        {"none", [&] { std::filesystem::remove(program); }},
        {"not executable",
         [&] { std::filesystem::permissions(program, std::filesystem::perms(0644)); }},
        {"a folder",
         [&] {
             std::filesystem::remove(program);
             std::filesystem::create_directory(program);
         }},
    };
    for (const auto& c : cases) {
        for (const bool kill_switch : {true, false}) {
            SCOPED_TRACE(c.name);
            std::error_code ec;
            std::filesystem::remove_all(program, ec);
            std::ofstream(program) << "";
            std::filesystem::permissions(program, std::filesystem::perms(0755));
            c.arrange();
            RecordingFirewall firewall;
            bool spawned = false;
            runner_.on_spawn = [&](const velka::platform::SpawnOptions&) {
                spawned = true;
                return std::expected<std::unique_ptr<ChildProcess>, std::string>(
                    std::make_unique<ScriptedChild>(script_));
            };
            velka::service::Manager manager(runner_, firewall, settings_);
            const auto missing = error_state(std::string(velka::common::kSingboxMissing));
            EXPECT_EQ(manager.connect("{}", kill_switch), missing);
            EXPECT_EQ(manager.status(), missing);
            EXPECT_EQ(firewall.seen(), std::vector<FirewallPolicy>{FirewallPolicy::Open});
            EXPECT_FALSE(spawned);
        }
    }
}

// The child that opens and reads the user's files for a configuration runs as the user, who can
// stop it, or hang its open or a read after the open answered (here in a FUSE folder that answers
// when the test says). These tests wait on the child's requests to the folder, not on time.
class StalledOpener : public ManagerTest {
  protected:
    static constexpr unsigned kUser = 65534;

    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "reading as another user needs root";
        ManagerTest::SetUp();
        // As the service's start makes it: the copies are made there.
        std::filesystem::create_directories(settings_.service_dir);
        std::filesystem::permissions(root_, std::filesystem::perms(0755));
        std::filesystem::create_directories(root_ / "stall");
        auto folder = velka::platform::testing::StallingFolder::mount(root_ / "stall");
        if (!folder) GTEST_SKIP() << "no FUSE here: " << folder.error();
        folder_.emplace(std::move(*folder));
        settings_.file_reader = velka::platform::identity_of(kUser);
    }
    void TearDown() override {
        folder_.reset();
        ManagerTest::TearDown();
    }

    // A configuration whose rule set lies in the stalling folder.
    std::string config() const {
        return R"({"route":{"rule_set":[{"type":"local","tag":"t","path":")" +
               (root_ / "stall" / "rules.json").string() + R"("}]}})";
    }

    // Whether `work` ended within a generous bound. When it did not, the folder lets everything go,
    // so that it ends all the same and the test can fail rather than hang.
    template <class T>
    bool ended(std::future<T>& work) {
        if (work.wait_for(60s) == std::future_status::ready) return true;
        folder_.reset();
        work.wait();
        return false;
    }

    // The rule set as the folder shows it: the user's, four bytes long.
    static constexpr velka::platform::testing::StallingFolder::File kRules{kUser, 4};

    std::optional<velka::platform::testing::StallingFolder> folder_;
};

// A stopped opener, or one whose read the folder holds after its open answered, is killed at its
// deadline and the connect says why, in the user's language; the kill switch's block stays, as
// after any failed start.
TEST_F(StalledOpener, AStoppedOpenerFailsTheConnectAtItsDeadline) {
    struct Case {
        const char* name;
        std::uint32_t held;  // the request the folder keeps the opener waiting on
        bool stop;           // stopped once that request is failed, rather than left waiting
    };
    const Case cases[] = {
        {"stopped at its open", FUSE_LOOKUP, true},
        {"a read held after the open answered", FUSE_READ, false},
    };
    // Long enough for the opener to reach the folder on a loaded machine before it is given up.
    settings_.timing.file_answer = 2s;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        velka::service::Manager manager(runner_, firewall_, settings_);
        const auto started = std::chrono::steady_clock::now();
        auto reply =
            std::async(std::launch::async, [&] { return manager.connect(config(), true); });
        auto asked = folder_->serve_until(c.held, kRules);
        ASSERT_TRUE(asked) << asked.error();
        if (c.stop) {
            // The opener stops as soon as its request is answered: it never hands anything over.
            ASSERT_EQ(::kill(static_cast<pid_t>(asked->pid), SIGSTOP), 0);
            folder_->fail(*asked, EIO);
        }
        ASSERT_TRUE(ended(reply));
        const auto took = std::chrono::steady_clock::now() - started;
        EXPECT_EQ(reply.get(),
                  error_state("не удалось прочитать файл из конфигурации: чтение от имени "
                              "пользователя не закончилось за 2 с (kill-switch активен)"));
        EXPECT_GE(took, settings_.timing.file_answer);
        EXPECT_LT(took, settings_.timing.file_answer + 30s);
        EXPECT_EQ(firewall_.seen().back(), FirewallPolicy::Blocked);
        EXPECT_TRUE(runner_.spawned().empty());
        // Killed and reaped, not left stopped.
        if (c.stop) {
            EXPECT_TRUE(eventually([&] { return ::kill(static_cast<pid_t>(asked->pid), 0) != 0; }));
        }
    }
}

// A disconnect (or shutdown) does not queue behind a connect whose opener hangs in its open or in
// a read, even where the opener cannot be killed at once (its request is held by the user's FUSE
// folder): it cuts the connect's file work short, the connect answers that it was cancelled, and
// the disconnect then answers idle and lifts the block. The opener's deadline is never reached.
TEST_F(StalledOpener, ADisconnectCutsAHangingOpenerShort) {
    settings_.timing.file_answer = std::chrono::hours(1);
    for (const std::uint32_t held : {FUSE_LOOKUP, FUSE_READ}) {
        SCOPED_TRACE(held == FUSE_LOOKUP ? "open held" : "read held");
        if (!folder_) {
            auto folder = velka::platform::testing::StallingFolder::mount(root_ / "stall");
            ASSERT_TRUE(folder) << folder.error();
            folder_.emplace(std::move(*folder));
        }
        velka::service::Manager manager(runner_, firewall_, settings_);
        auto reply =
            std::async(std::launch::async, [&] { return manager.connect(config(), true); });
        auto asked = folder_->serve_until(held, kRules);
        ASSERT_TRUE(asked) << asked.error();
        auto disconnected = std::async(std::launch::async, [&] { return manager.disconnect(); });
        ASSERT_TRUE(ended(disconnected));
        EXPECT_EQ(disconnected.get(), kIdle);
        ASSERT_TRUE(ended(reply));
        EXPECT_EQ(reply.get(), error_state("подключение отменено"));
        EXPECT_EQ(firewall_.seen().back(), FirewallPolicy::Open);
        EXPECT_EQ(manager.status(), kIdle);
        EXPECT_TRUE(runner_.spawned().empty());
        // Killed, it ends once the folder lets its request go, and is reaped without anybody
        // waiting.
        folder_.reset();
        EXPECT_TRUE(eventually([&] { return ::kill(static_cast<pid_t>(asked->pid), 0) != 0; }));
    }
}

// Whom a contained sing-box runs as is decided by its configuration, and what the start gives it
// follows: with a rule by program the served user, whose other programs share the uid, so the
// block lets out marked traffic by the mark alone, put up again for it before sing-box starts;
// otherwise its own user, whose sockets' marked traffic alone leaves. Its working folder and TUN
// node are that user's.
TEST_F(ManagerTest, TheBlockAndTheWorkingFolderFollowWhomSingboxRunsAs) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root can claim sing-box's own user";
    constexpr velka::platform::UserId kServed = 4242;
    // The firewall's steps and sing-box's start, in order.
    struct Steps final : velka::service::Firewall {
        std::mutex lock;
        std::vector<std::string> seen;
        std::optional<std::uint32_t> exempted;
        void note(std::string step) {
            std::lock_guard guard(lock);
            seen.push_back(std::move(step));
        }
        std::expected<void, std::string> apply(FirewallPolicy policy) override {
            note(policy == FirewallPolicy::Blocked ? "block" : "lift");
            return {};
        }
        std::expected<bool, std::string> blocked() override { return false; }
        bool exempt_singbox_user(std::optional<std::uint32_t> uid) override {
            if (uid == exempted) return false;
            exempted = uid;
            note(uid ? "only its own user's marked traffic" : "any marked traffic");
            return true;
        }
        bool exempt_singbox_run(std::optional<std::uint32_t> mark) override {
            if (mark == run) return false;
            run = mark;
            note(mark ? "the run's mark" : "no run's mark");
            return true;
        }
        std::optional<std::uint32_t> run;
    };
    std::filesystem::permissions(root_, std::filesystem::perms(0755));
    std::filesystem::create_directories(root_ / "service" / "trash");
    settings_.trash_dir = root_ / "service" / "trash";
    auto users = std::make_shared<velka::service::SingboxUsers>(kServed, std::nullopt);
    const auto own = users->own();
    ASSERT_TRUE(own) << own.error();
    settings_.singbox_containment = velka::service::ContainedSingbox{
        velka::service::singbox_containment(settings_.work_dir, root_ / "run"), users};
    struct Case {
        const char* name;
        std::string config;
        velka::platform::UserId runs_as;
        std::vector<std::string> steps;
    };
    const Case cases[] = {
        {"no rule by program",
         R"({"route":{"rules":[{"domain_suffix":["example.com"],"outbound":"direct"}]}})",
         own->uid,
         {"lift", "only its own user's marked traffic", "the run's mark", "block", "start"}},
        {"a rule by program",
         R"({"route":{"rules":[{"process_name":["curl"],"outbound":"direct"}]}})",
         kServed,
         {"lift", "only its own user's marked traffic", "the run's mark", "block",
          "any marked traffic", "block", "start"}},
    };
    for (const auto& c : cases) {
        Steps firewall;
        std::optional<velka::platform::UserId> started_as;
        auto script = std::make_shared<ScriptedChild::Script>();
        runner_.on_spawn = [&](const velka::platform::SpawnOptions& options) {
            firewall.note("start");
            if (options.contain) started_as = options.contain->user.uid;
            return std::expected<std::unique_ptr<ChildProcess>, std::string>(
                std::make_unique<ScriptedChild>(script));
        };
        velka::service::Manager manager(runner_, firewall, settings_);
        ASSERT_EQ(manager.connect(c.config, true), kConnected) << c.name;
        EXPECT_EQ(firewall.seen, c.steps) << c.name;
        EXPECT_EQ(started_as, c.runs_as) << c.name;
        struct stat work {};
        ASSERT_EQ(::stat(settings_.work_dir.c_str(), &work), 0);
        EXPECT_EQ(work.st_uid, c.runs_as) << c.name;
        EXPECT_EQ(manager.disconnect(), kIdle) << c.name;
    }
}

}  // namespace
