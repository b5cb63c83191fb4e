// The one shape of the background threads, on a clock the test moves: each job on its period, a
// poke, and a stop that ends every thread, a run under way first.

#include "velka/core/background/periodic_jobs.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <latch>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>

#include "manual_clock.hpp"

namespace velka::core::testing {
namespace {

using namespace std::chrono_literals;

// A run that, the first time, waits until the test lets it go: the test knows it is under way.
struct HeldRun {
    std::latch entered{1};
    std::latch released{1};
    std::atomic<bool> first = true;
    void hold() {
        if (!first.exchange(false)) return;
        entered.count_down();
        released.wait();
    }
};

PeriodicJob counted(Runs& runs, std::string name, std::chrono::milliseconds period,
                    bool first_after_period = false) {
    return {.name = name,
            .run = [&runs, name](std::stop_token) { runs.add(name); },
            .period = period,
            .first_after_period = first_after_period};
}

TEST(PeriodicJobs, EachJobOnItsPeriodCountedFromTheEndOfItsRun) {
    ManualClock clock;
    Runs runs;
    PeriodicJobs jobs({counted(runs, "fast", 500ms), counted(runs, "late", 20s, true),
                       counted(runs, "once", 0ms), counted(runs, "hourly", 1h)},
                      clock);
    jobs.start();
    // The three others wait; the job that runs once runs.
    ASSERT_TRUE(clock.until_waiting(3));
    ASSERT_TRUE(runs.until("once", 1));
    // [time moved by, fast, late, once, hourly]
    const struct {
        std::chrono::milliseconds by;
        int fast, late, once, hourly;
    } steps[] = {
        {0ms, 1, 0, 1, 1},
        {499ms, 1, 0, 1, 1},
        {1ms, 2, 0, 1, 1},
        // Far past several periods: one run, then a period from its end (no runs made up).
        {19500ms, 3, 1, 1, 1},
        {500ms, 4, 1, 1, 1},
        {1h, 5, 2, 1, 2},
    };
    for (const auto& step : steps) {
        if (step.by != 0ms) {
            clock.advance(step.by);
            ASSERT_TRUE(clock.until_waiting(3)) << step.by.count();
        }
        EXPECT_EQ(runs.count("fast"), step.fast) << step.by.count();
        EXPECT_EQ(runs.count("late"), step.late) << step.by.count();
        EXPECT_EQ(runs.count("once"), step.once) << step.by.count();
        EXPECT_EQ(runs.count("hourly"), step.hourly) << step.by.count();
    }
}

// A new period counts from the end of the job's last run, while it waits: a longer one puts its run
// off, a shorter one that has already passed runs it at once.
TEST(PeriodicJobs, ANewPeriodCountsFromTheEndOfTheLastRun) {
    ManualClock clock;
    Runs runs;
    PeriodicJobs jobs({counted(runs, "watch", 500ms), counted(runs, "once", 0ms)}, clock);
    jobs.start();
    ASSERT_TRUE(runs.until("once", 1));
    ASSERT_TRUE(clock.until_waiting(1));
    ASSERT_EQ(runs.count("watch"), 1);
    // [a new period for a name (none: none set), time moved by, runs of "watch" in all]
    const struct {
        std::optional<std::pair<std::string, std::chrono::milliseconds>> set;
        std::chrono::milliseconds by;
        int runs;
    } steps[] = {
        {std::pair{"watch", 3s}, 500ms, 1},
        {std::nullopt, 2499ms, 1},
        {std::nullopt, 1ms, 2},
        {std::nullopt, 1s, 2},
        // A second since the run: half a second has passed.
        {std::pair{"watch", 500ms}, 0ms, 3},
        {std::nullopt, 499ms, 3},
        {std::nullopt, 1ms, 4},
        // Nothing for a name no job has, nor for a job that runs once.
        {std::pair{"nobody", 10ms}, 499ms, 4},
        {std::pair{"once", 10ms}, 1ms, 5},
    };
    for (const auto& step : steps) {
        if (step.set) jobs.set_period(step.set->first, step.set->second);
        if (step.by > 0ms) clock.advance(step.by);
        ASSERT_TRUE(runs.until("watch", step.runs));
        ASSERT_TRUE(clock.until_waiting(1));
        EXPECT_EQ(runs.count("watch"), step.runs) << step.by.count();
        EXPECT_EQ(runs.count("once"), 1) << step.by.count();
    }
}

TEST(PeriodicJobs, APokeRunsTheJobAtOnceAndAPokeDuringARunRunsItOnceMore) {
    ManualClock clock;
    Runs runs;
    HeldRun held;
    PeriodicJobs jobs({counted(runs, "other", 1h),
                       {.name = "slow",
                        .run =
                            [&](std::stop_token) {
                                held.hold();
                                runs.add("slow");
                            },
                        .period = 1h}},
                      clock);
    jobs.start();
    held.entered.wait();
    // Poked while its first run is under way: once more right after it, with no time passing.
    jobs.poke("slow");
    held.released.count_down();
    ASSERT_TRUE(runs.until("slow", 2));
    ASSERT_TRUE(clock.until_waiting(2));
    EXPECT_EQ(runs.count("slow"), 2);
    EXPECT_EQ(runs.count("other"), 1);

    jobs.poke("other");
    ASSERT_TRUE(runs.until("other", 2));
    // A name no job has changes nothing.
    jobs.poke("nobody");
    ASSERT_TRUE(clock.until_waiting(2));
    EXPECT_EQ(runs.count("slow"), 2);
    EXPECT_EQ(runs.count("other"), 2);
}

TEST(PeriodicJobs, StopEndsEveryThreadARunUnderWayFirst) {
    ManualClock clock;
    Runs runs;
    HeldRun held;
    std::atomic<bool> ended = false;
    PeriodicJobs jobs({counted(runs, "tick", 500ms),
                       {.name = "busy",
                        .run =
                            [&](std::stop_token) {
                                held.hold();
                                ended = true;
                            },
                        .period = 0ms}},
                      clock);
    jobs.start();
    held.entered.wait();
    ASSERT_TRUE(clock.until_waiting(1));
    std::atomic<bool> ended_when_stopped = false;
    std::thread stopper([&] {
        jobs.stop();
        ended_when_stopped = ended.load();
    });
    held.released.count_down();
    stopper.join();
    EXPECT_TRUE(ended_when_stopped) << "stop returned while a run was under way";

    // Nothing runs any more, whatever happens.
    const int ticks = runs.count("tick");
    clock.advance(24h);
    jobs.poke("tick");
    jobs.start();
    jobs.stop();
    EXPECT_EQ(runs.count("tick"), ticks);
}

// A run that waits on a person (a password prompt no one answers) ends with the stop, which then
// returns at once rather than after the wait.
TEST(PeriodicJobs, AStopEndsARunWaitingOnItsTokenAtOnce) {
    ManualClock clock;
    std::latch entered{1};
    std::atomic<bool> saw_stop = false;
    PeriodicJobs jobs({{.name = "prompt",
                        .run =
                            [&](std::stop_token stop) {
                                entered.count_down();
                                std::mutex lock;
                                std::unique_lock held(lock);
                                std::condition_variable_any().wait_for(held, stop, kEventLimit,
                                                                       [] { return false; });
                                saw_stop = stop.stop_requested();
                            }}},
                      clock);
    jobs.start();
    entered.wait();
    const auto asked = std::chrono::steady_clock::now();
    jobs.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 5s);
    EXPECT_TRUE(saw_stop);
}

TEST(PeriodicJobs, NeverStartedRunsNothing) {
    ManualClock clock;
    Runs runs;
    {
        PeriodicJobs jobs({counted(runs, "tick", 500ms)}, clock);
        jobs.poke("tick");
    }
    EXPECT_EQ(runs.count("tick"), 0);
}

// The client reports what a run throws; the job goes on at its next period.
TEST(PeriodicJobs, AGuardRunsEachRun) {
    ManualClock clock;
    Runs runs;
    std::vector<std::string> guarded;
    std::mutex lock;
    PeriodicJobs jobs({{.name = "throws",
                        .run =
                            [&runs](std::stop_token) {
                                runs.add("throws");
                                throw std::runtime_error("broken");
                            },
                        .period = 500ms}},
                      clock, [&](std::string_view job, const std::function<void()>& run) {
                          try {
                              run();
                          } catch (const std::exception& e) {
                              std::lock_guard guard(lock);
                              guarded.push_back(std::string(job) + ": " + e.what());
                          }
                      });
    jobs.start();
    ASSERT_TRUE(clock.until_waiting(1));
    clock.advance(500ms);
    ASSERT_TRUE(clock.until_waiting(1));
    EXPECT_EQ(runs.count("throws"), 2);
    std::lock_guard guard(lock);
    EXPECT_EQ(guarded, (std::vector<std::string>{"throws: broken", "throws: broken"}));
}

}  // namespace
}  // namespace velka::core::testing
