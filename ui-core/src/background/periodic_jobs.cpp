/*
 * Runs each job on a thread of its own, at its period or early when poked. lock_ guards the flags
 * and the periods and is released while a job runs. One condition variable serves all loops, so a
 * notify wakes them all and each checks its own flags. Jobs start once, and a stop is final.
 */
#include "velka/core/background/periodic_jobs.hpp"

#include <algorithm>

namespace velka::core {
namespace {

// The predicate is checked again after each wake, so a spurious one does not end the wait early.
class SteadyJobClock final : public JobClock {
  public:
    time_point now() override { return std::chrono::steady_clock::now(); }
    void wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& wake,
                    time_point deadline, const std::function<bool()>& woken) override {
        wake.wait_until(lock, deadline, woken);
    }
};

}  // namespace

JobClock& steady_job_clock() {
    static SteadyJobClock clock;
    return clock;
}

// poked_, repaced_ and periods_ share their index with jobs_. periods_ holds the current pace,
// while the period inside the job stays as given.
PeriodicJobs::PeriodicJobs(std::vector<PeriodicJob> jobs, JobClock& clock, JobGuard guard)
    : jobs_(std::move(jobs)),
      clock_(clock),
      guard_(std::move(guard)),
      poked_(jobs_.size()),
      repaced_(jobs_.size()) {
    periods_.reserve(jobs_.size());
    for (const PeriodicJob& job : jobs_) periods_.push_back(job.period);
}

PeriodicJobs::~PeriodicJobs() {
    stop();
}

void PeriodicJobs::start() {
    std::lock_guard guard(lock_);
    if (started_ || stopping_) return;
    started_ = true;
    threads_.reserve(jobs_.size());
    for (std::size_t i = 0; i < jobs_.size(); ++i) threads_.emplace_back([this, i] { loop(i); });
}

// Pokes are a flag and not a count: several before the next run make one run. One that arrives
// during a run leads to another right after it. Unknown names are ignored.
void PeriodicJobs::poke(std::string_view name) {
    {
        std::lock_guard guard(lock_);
        const auto job = std::ranges::find(jobs_, name, &PeriodicJob::name);
        if (!started_ || stopping_ || job == jobs_.end()) return;
        poked_[static_cast<std::size_t>(job - jobs_.begin())] = true;
    }
    wake_.notify_all();
}

// The new period counts from the end of the last run. If that was 20 s ago and the period drops
// from 60 s to 5 s, the job was due 15 s ago and runs at once. A job given a zero period has no
// pace to change.
void PeriodicJobs::set_period(std::string_view name, std::chrono::milliseconds period) {
    {
        std::lock_guard guard(lock_);
        const auto job = std::ranges::find(jobs_, name, &PeriodicJob::name);
        if (job == jobs_.end() || job->period == std::chrono::milliseconds::zero()) return;
        const auto index = static_cast<std::size_t>(job - jobs_.begin());
        if (periods_[index] == period) return;
        periods_[index] = period;
        repaced_[index] = true;
    }
    wake_.notify_all();
}

void PeriodicJobs::stop() {
    std::vector<std::thread> threads;
    {
        std::lock_guard guard(lock_);
        stopping_ = true;
        // Taken out under the lock, so a second stop finds no threads to join. The joins wait
        // until lock_ is free, since a loop needs it to see stopping_ and return.
        threads = std::move(threads_);
    }
    // Outside lock_: the runs' stop callbacks run here, and may take their own locks.
    stop_source_.request_stop();
    wake_.notify_all();
    for (std::thread& thread : threads) {
        // A job that stops the jobs ends with its run; it cannot wait for itself.
        if (thread.get_id() == std::this_thread::get_id())
            thread.detach();
        else if (thread.joinable())
            thread.join();
    }
}

void PeriodicJobs::loop(std::size_t index) {
    const PeriodicJob& job = jobs_[index];
    const std::stop_token stop = stop_source_.get_token();
    const std::function<void()> run = [&job, &stop] { job.run(stop); };
    std::unique_lock guard(lock_);
    // The start, then the end of each run; the pause counts from it.
    auto since = clock_.now();
    bool pause = job.first_after_period;
    const auto woken = [&] { return stopping_ || poked_[index] || repaced_[index]; };
    for (;;) {
        for (;;) {
            // Read anew after each wake: the period may have changed meanwhile.
            repaced_[index] = false;
            // A first run without a pause is due at the start time itself, so it does not wait.
            const auto due = pause ? since + periods_[index] : since;
            if (stopping_ || poked_[index] || clock_.now() >= due) break;
            clock_.wait_until(guard, wake_, due, woken);
        }
        if (stopping_) return;
        // Cleared before the run, so that a poke during it is not lost.
        poked_[index] = false;
        // Unlocked for the run, so that a job may itself poke, change a period or stop the jobs
        // without blocking on lock_.
        guard.unlock();
        if (guard_)
            guard_(job.name, run);
        else
            run();
        guard.lock();
        // A job with a zero period runs once, and its thread ends here.
        if (job.period == std::chrono::milliseconds::zero()) return;
        // Counting from the end keeps runs from piling up: with a 10 s period and a 3 s run,
        // starts are 13 s apart.
        since = clock_.now();
        pause = true;
    }
}

}  // namespace velka::core
