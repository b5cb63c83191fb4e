// The client's background work with a stub environment on a clock the test moves: each job on its
// period, the tunnel watch's following the window, the watch poked by the tunnel commands, the
// traffic read for the row and the tray, the warm-up's failure in the tunnel's record, and a stop
// that ends everything it started.

#include "velka/core/background/background_work.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <vector>

#include "manual_clock.hpp"

namespace velka::core::testing {
namespace {

using namespace std::chrono_literals;

struct StubWorld {
    Runs runs;

    BackgroundEnvironment env() {
        const auto question = [this](std::string name, std::chrono::milliseconds period) {
            return BackendQuestion{name, period, [this, name] {
                                       runs.add(name);
                                       return std::optional<std::string>(name);
                                   }};
        };
        return {
            .tunnel = {.ask_status = [this]() -> std::expected<common::Response, std::string> {
                           runs.add("status");
                           return std::unexpected("no service");
                       },
                       .emit = [this](std::string_view) { runs.add("told"); }},
            .backend = {.questions = {question("messages", 20s), question("replies", 60s),
                                      question("notifications", 30s)},
                        .session_token = [] { return std::optional<std::string>("T"); }},
            .warm_up = [this](std::stop_token) -> std::expected<void, CommandError> {
                runs.add("warm-up");
                return std::unexpected(
                    CommandError{ErrorCode::ServiceUnreachable, "Пароль не введён."});
            },
            .refresh_config_cache = [this] { runs.add("cache"); },
            .refresh_endpoints = [this] { runs.add("endpoints"); },
        };
    }
};

// A service whose tunnel is connected, its status polls counted as "status".
std::function<std::expected<common::Response, std::string>()> connected_service(Runs& runs) {
    return [&runs]() -> std::expected<common::Response, std::string> {
        runs.add("status");
        return common::Response{
            common::Response::State{common::ConnState::Connected, std::nullopt}};
    };
}

// Threads that wait: the watch, three questions and two refreshes (the warm-up runs once).
constexpr int kWaiting = 6;

TEST(BackgroundWork, EachJobOnItsPeriod) {
    ManualClock clock;
    StubWorld world;
    BackgroundWork work(world.env(), clock);
    work.set_window_seen(true);
    work.start();
    ASSERT_TRUE(clock.until_waiting(kWaiting));
    // The warm-up's thread has ended once its failure is told.
    ASSERT_TRUE(world.runs.until("told", 1));
    // At once: the watch's first poll, the warm-up and both refreshes; the page asks the questions
    // itself at start, so theirs come a period later.
    const auto counts = [&] {
        std::vector<int> out;
        for (const char* job :
             {"status", "warm-up", "cache", "endpoints", "messages", "notifications", "replies"})
            out.push_back(world.runs.count(job));
        return out;
    };
    EXPECT_EQ(counts(), (std::vector<int>{1, 1, 1, 1, 0, 0, 0}));
    // Why the service did not start is in the tunnel's record.
    ASSERT_TRUE(work.tunnel().record().service_error);
    EXPECT_EQ(work.tunnel().record().service_error->message, "Пароль не введён.");

    // [time moved by, then the counts as above]
    const struct {
        std::chrono::milliseconds by;
        std::vector<int> counts;
    } steps[] = {
        {499ms, {1, 1, 1, 1, 0, 0, 0}},   {1ms, {2, 1, 1, 1, 0, 0, 0}},
        {19500ms, {3, 1, 1, 1, 1, 0, 0}}, {10s, {4, 1, 1, 1, 1, 1, 0}},
        {30s, {5, 1, 1, 1, 2, 2, 1}},     {1h, {6, 1, 2, 1, 3, 3, 2}},
        {23h, {7, 1, 3, 2, 4, 4, 3}},
    };
    for (const auto& step : steps) {
        clock.advance(step.by);
        ASSERT_TRUE(clock.until_waiting(kWaiting)) << step.by.count();
        EXPECT_EQ(counts(), step.counts) << step.by.count();
    }
}

// While the window cannot be seen the watch asks the service only as often as a tunnel's death
// must be shown; seen again, it asks at once and then every half second.
TEST(BackgroundWork, TheWatchsPeriodFollowsTheWindow) {
    ManualClock clock;
    StubWorld world;
    BackgroundWork work(world.env(), clock);
    work.start();
    ASSERT_TRUE(clock.until_waiting(kWaiting));
    ASSERT_EQ(world.runs.count("status"), 1);
    // [the window seen from now (none: as it was), time moved by, status polls in all]
    const struct {
        std::optional<bool> seen;
        std::chrono::milliseconds by;
        int status;
    } steps[] = {
        // Not seen at first.
        {std::nullopt, 500ms, 1},
        {std::nullopt, 2499ms, 1},
        {std::nullopt, 1ms, 2},
        // Seen: at once, then every half second.
        {true, 0ms, 3},
        {std::nullopt, 500ms, 4},
        {std::nullopt, 500ms, 5},
        // Hidden or minimised: three seconds from the last poll.
        {false, 500ms, 5},
        {std::nullopt, 2500ms, 6},
        // Seen again a second after a poll: it is due.
        {std::nullopt, 1s, 6},
        {true, 0ms, 7},
    };
    for (const auto& step : steps) {
        if (step.seen) work.set_window_seen(*step.seen);
        if (step.by > 0ms) clock.advance(step.by);
        ASSERT_TRUE(world.runs.until("status", step.status));
        ASSERT_TRUE(clock.until_waiting(kWaiting));
        EXPECT_EQ(world.runs.count("status"), step.status)
            << step.by.count() << " " << step.seen.value_or(false);
    }
}

TEST(BackgroundWork, ATunnelCommandPokesTheWatch) {
    ManualClock clock;
    StubWorld world;
    BackgroundWork work(world.env(), clock);
    work.start();
    ASSERT_TRUE(clock.until_waiting(kWaiting));
    ASSERT_EQ(world.runs.count("status"), 1);
    work.tunnel().poke();
    ASSERT_TRUE(world.runs.until("status", 2));
    ASSERT_TRUE(clock.until_waiting(kWaiting));
    EXPECT_EQ(world.runs.count("status"), 2);
    EXPECT_EQ(world.runs.count("cache"), 1);
}

// The traffic is read after the watch's polls while a tunnel is connected and the window is seen,
// once a second, and at once when the window is seen again.
TEST(BackgroundWork, TheTrafficFollowsTheWatchWhileTheWindowIsSeen) {
    ManualClock clock;
    Runs runs;
    std::atomic<int> stats{0};
    BackgroundWork work({.tunnel = {.ask_status = connected_service(runs)},
                         .traffic = {.ask_stats =
                                         [&] {
                                             ++stats;
                                             runs.add("stats");
                                             return std::optional<TrafficReply>(TrafficReply{});
                                         },
                                     .now = [&] { return clock.now(); }}},
                        clock);
    work.set_window_seen(true);
    work.start();
    ASSERT_TRUE(clock.until_waiting(1));
    // [time moved by, then the status polls and the traffic readings in all]
    const struct {
        std::chrono::milliseconds by;
        int status, stats;
    } steps[] = {{0ms, 1, 1}, {500ms, 2, 1}, {500ms, 3, 2}, {500ms, 4, 2}, {500ms, 5, 3}};
    for (const auto& step : steps) {
        if (step.by > 0ms) clock.advance(step.by);
        ASSERT_TRUE(clock.until_waiting(1)) << step.by.count();
        EXPECT_EQ(runs.count("status"), step.status);
        EXPECT_EQ(stats, step.stats);
    }
    work.set_window_seen(false);
    clock.advance(5s);
    ASSERT_TRUE(clock.until_waiting(1));
    EXPECT_EQ(runs.count("status"), 6);
    EXPECT_EQ(stats, 3) << "nothing read while the window is not seen";
    // Seen again: read at once, without waiting for the next poll.
    work.set_window_seen(true);
    EXPECT_TRUE(runs.until("stats", 4));
    work.stop();
}

// The tray's tooltip gets the counters from the one reading of them: the row's while the window
// is seen, one at each of the watch's polls while it is not.
TEST(BackgroundWork, TheTrayIsToldTheCountersOfEachReading) {
    ManualClock clock;
    Runs runs;
    std::atomic<std::uint64_t> received{0};
    std::mutex told_lock;
    std::vector<std::uint64_t> told;
    BackgroundWork work({.tunnel = {.ask_status = connected_service(runs)},
                         .traffic = {.ask_stats =
                                         [&] {
                                             runs.add("stats");
                                             return std::optional<TrafficReply>(TrafficReply{
                                                 .rx_bytes = received += 1000, .tx_bytes = 7});
                                         },
                                     .emit = [&](std::string_view) { runs.add("row"); },
                                     .tell_counters =
                                         [&](std::uint64_t rx, std::uint64_t) {
                                             std::lock_guard guard(told_lock);
                                             told.push_back(rx);
                                         },
                                     .now = [&] { return clock.now(); }}},
                        clock);
    work.start();
    ASSERT_TRUE(clock.until_waiting(1));
    // [the window seen from now (none: as it was), time moved by, then status polls, readings,
    // figures told to the page]
    const struct {
        std::optional<bool> seen;
        std::chrono::milliseconds by;
        int status, stats, row;
    } steps[] = {
        {std::nullopt, 0ms, 1, 1, 0},   {std::nullopt, 3s, 2, 2, 0},    {true, 0ms, 3, 3, 1},
        {std::nullopt, 500ms, 4, 3, 1}, {std::nullopt, 500ms, 5, 4, 2}, {false, 3s, 6, 5, 2},
    };
    for (const auto& step : steps) {
        if (step.seen) work.set_window_seen(*step.seen);
        if (step.by > 0ms) clock.advance(step.by);
        ASSERT_TRUE(runs.until("status", step.status));
        ASSERT_TRUE(clock.until_waiting(1));
        EXPECT_EQ(runs.count("status"), step.status) << step.status;
        EXPECT_EQ(runs.count("stats"), step.stats) << step.status;
        EXPECT_EQ(runs.count("row"), step.row) << step.status;
    }
    std::lock_guard guard(told_lock);
    EXPECT_EQ(told, (std::vector<std::uint64_t>{1000, 2000, 3000, 4000, 5000}));
}

TEST(BackgroundWork, StopEndsEverythingItStarted) {
    ManualClock clock;
    StubWorld world;
    auto work = std::make_unique<BackgroundWork>(world.env(), clock);
    work->start();
    ASSERT_TRUE(clock.until_waiting(kWaiting));
    work->stop();
    const std::vector<int> before = {world.runs.count("status"), world.runs.count("messages"),
                                     world.runs.count("cache"), world.runs.count("endpoints")};
    clock.advance(48h);
    work->tunnel().poke();
    // Gone with everything it started; the watch's record stays readable until then.
    EXPECT_EQ(work->tunnel().record().service, ServiceSeen::Never);
    work.reset();
    EXPECT_EQ(before, (std::vector<int>{world.runs.count("status"), world.runs.count("messages"),
                                        world.runs.count("cache"), world.runs.count("endpoints")}));
}

}  // namespace
}  // namespace velka::core::testing
