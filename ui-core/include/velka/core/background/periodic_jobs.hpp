#pragma once

// The one shape of the client's background threads. Each job runs on a thread of its own: first
// at once (or one period after the start), then again one period after each run has ended, or at
// once when poked; a job without a period runs once. A job's period may change while it waits: the
// new one counts from the end of its last run. Stopping first asks every run under way to
// end (through the stop token each run is given: the service's warm-up, which may wait on a
// password prompt, ends at once), then ends every thread the jobs started, a run under way
// finishing first, so nothing of them outlives the stop. The jobs wait by a clock that tests move
// by hand.
//
// Lock: one mutex (lock_) guards the flags of every job; it is never held while a job runs, nor
// while the stop is asked (the runs' stop callbacks may take locks of their own).

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace velka::core {

// The time the jobs wait by.
class JobClock {
  public:
    using time_point = std::chrono::steady_clock::time_point;
    virtual ~JobClock() = default;
    virtual time_point now() = 0;
    // Blocks on `wake`, `lock` held as for a condition variable, until `woken()` holds or this
    // clock reaches `deadline`; it may also return early, and the caller looks again.
    virtual void wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& wake,
                            time_point deadline, const std::function<bool()>& woken) = 0;
};

// The steady clock of the process.
JobClock& steady_job_clock();

struct PeriodicJob {
    std::string name;
    // Once its token is stopped the run ends as soon as it can: the client is ending.
    std::function<void(std::stop_token)> run;
    // The pause after each run; zero: the job runs once.
    std::chrono::milliseconds period{0};
    // The first run comes one period after the start rather than at once.
    bool first_after_period = false;
};

// Runs a job's run; the client reports an exception that leaves it (the job goes on at its next
// period). The default calls it as it is.
using JobGuard = std::function<void(std::string_view job, const std::function<void()>& run)>;

class PeriodicJobs {
  public:
    explicit PeriodicJobs(std::vector<PeriodicJob> jobs, JobClock& clock = steady_job_clock(),
                          JobGuard guard = {});
    // Stops.
    ~PeriodicJobs();
    PeriodicJobs(const PeriodicJobs&) = delete;
    PeriodicJobs& operator=(const PeriodicJobs&) = delete;

    // Starts a thread for each job. Only the first call starts anything, and none after stop().
    void start();
    // The job named runs once more at once, or right after the run under way. Nothing for a name
    // no job has, before start() and after stop().
    void poke(std::string_view name);
    // The job named waits `period` after each run from now on, counted from the end of its last
    // run (at once when that has passed). Nothing for a name no job has, nor for a job that runs
    // once.
    void set_period(std::string_view name, std::chrono::milliseconds period);
    // Asks every run under way to end through its token, then ends every thread and waits for
    // them. A run under way ends first; none begins afterwards.
    void stop();

  private:
    void loop(std::size_t index);

    std::vector<PeriodicJob> jobs_;
    JobClock& clock_;
    JobGuard guard_;
    std::mutex lock_;
    std::condition_variable wake_;
    // Asked by stop(), before it joins; every run gets its token.
    std::stop_source stop_source_;
    // Under lock_.
    std::vector<bool> poked_;
    // Each job's pause now, and whether it changed while the job waited.
    std::vector<std::chrono::milliseconds> periods_;
    std::vector<bool> repaced_;
    bool started_ = false;
    bool stopping_ = false;
    // Joined by stop(), on the thread that calls it.
    std::vector<std::thread> threads_;
};

}  // namespace velka::core
