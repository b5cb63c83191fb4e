#pragma once

// A job clock the test moves by hand, and a record of the jobs' runs: a test moves the time, waits
// until every job has done what that made due and waits again, and then counts the runs.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "velka/core/background/periodic_jobs.hpp"

namespace velka::core::testing {

inline constexpr std::chrono::seconds kEventLimit{30};

class ManualClock final : public JobClock {
  public:
    time_point now() override {
        std::lock_guard guard(time_lock_);
        return now_;
    }

    void wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& wake, time_point,
                    const std::function<bool()>&) override {
        {
            std::lock_guard guard(time_lock_);
            owner_ = lock.mutex();
            wake_ = &wake;
        }
        registered_.notify_all();
        // Counted as waiting until woken; a move of the time wakes and counts every waiter anew.
        const std::uint64_t epoch = epoch_;
        ++waiting_;
        settled_.notify_all();
        wake.wait(lock);
        if (epoch_ == epoch) --waiting_;
    }

    // Moves the time on; every job waiting looks again whether it is due.
    void advance(std::chrono::milliseconds by) {
        std::mutex* owner = nullptr;
        std::condition_variable* wake = nullptr;
        {
            std::lock_guard guard(time_lock_);
            owner = owner_;
            wake = wake_;
            if (!owner) {
                now_ += by;
                return;
            }
        }
        {
            std::lock_guard guard(*owner);
            {
                std::lock_guard time(time_lock_);
                now_ += by;
            }
            ++epoch_;
            waiting_ = 0;
        }
        wake->notify_all();
    }

    // Waits until `count` jobs wait since the last move of the time: every run it made due has
    // ended. False after kEventLimit.
    bool until_waiting(int count) {
        std::mutex* owner = nullptr;
        {
            std::unique_lock guard(time_lock_);
            if (!registered_.wait_for(guard, kEventLimit, [&] { return owner_ != nullptr; }))
                return false;
            owner = owner_;
        }
        std::unique_lock guard(*owner);
        return settled_.wait_for(guard, kEventLimit, [&] { return waiting_ >= count; });
    }

  private:
    std::mutex time_lock_;
    std::condition_variable registered_;
    time_point now_{};
    std::mutex* owner_ = nullptr;
    std::condition_variable* wake_ = nullptr;
    // Under the jobs' own mutex.
    std::uint64_t epoch_ = 0;
    int waiting_ = 0;
    std::condition_variable settled_;
};

// How often each job ran, with a wait for a count.
class Runs {
  public:
    void add(const std::string& job) {
        {
            std::lock_guard guard(lock_);
            ++counts_[job];
        }
        changed_.notify_all();
    }
    int count(const std::string& job) {
        std::lock_guard guard(lock_);
        return counts_[job];
    }
    // False after kEventLimit.
    bool until(const std::string& job, int count) {
        std::unique_lock guard(lock_);
        return changed_.wait_for(guard, kEventLimit, [&] { return counts_[job] >= count; });
    }

  private:
    std::mutex lock_;
    std::condition_variable changed_;
    std::map<std::string, int> counts_;
};

}  // namespace velka::core::testing
