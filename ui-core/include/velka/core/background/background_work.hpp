#pragma once

// The client's background work, in one place: the tunnel's watch (every half second while the
// window is seen, every three seconds while it is not, at once after each tunnel command) with the
// traffic meter after each of its polls, the main screen's questions
// to the backend (each on its period, the first a period after the start, since the page asks once
// itself), the warm-up of the service (once at start), the refresh of the cached tunnel
// configurations (at once, then an hour after each run) and the refresh of the signed endpoint list
// (at once, then a day after each run). Every job runs in the one shape of periodic_jobs.hpp. The
// shell builds it before the application handle, which holds it, starts it once set up and stops it
// at exit; the command driver and the tests build it and never start it, polling the tunnel through
// the watch where they need to.

#include <chrono>
#include <expected>
#include <functional>
#include <stop_token>
#include <string_view>

#include "velka/core/background/periodic_jobs.hpp"
#include "velka/core/command_table.hpp"
#include "velka/core/support/backend_watch.hpp"
#include "velka/core/tunnel/traffic_meter.hpp"
#include "velka/core/tunnel/tunnel_watch.hpp"

namespace velka::core {

struct AppState;
class EventEmitter;
class TrayState;

// The job the tunnel commands poke.
inline constexpr std::string_view kTunnelWatchJob = "tunnel watch";

struct BackgroundEnvironment {
    TunnelWatchEnvironment tunnel{};
    TrafficMeterEnvironment traffic{};
    BackendWatchEnvironment backend{};
    // Brings the service up once, ending at once when `stop` is asked; why it could not, for the
    // tunnel's record. A job left empty is not run.
    std::function<std::expected<void, CommandError>(std::stop_token stop)> warm_up{};
    std::function<void()> refresh_config_cache{};
    std::function<void()> refresh_endpoints{};
};

class BackgroundWork {
  public:
    explicit BackgroundWork(BackgroundEnvironment env, JobClock& clock = steady_job_clock(),
                            JobGuard guard = {});
    BackgroundWork(const BackgroundWork&) = delete;
    BackgroundWork& operator=(const BackgroundWork&) = delete;

    // The tunnel's watch: its record, and what the tunnel commands tell it (its poke runs its
    // job at once).
    TunnelWatch& tunnel() { return tunnel_; }
    // The traffic the page's row and the tray show.
    TrafficMeter& traffic() { return traffic_; }
    // Whether the window can be seen, not at first: the watch's period follows it, and the row's
    // traffic is read only while it is, at once when it is seen again.
    void set_window_seen(bool seen);

    void start() { jobs_.start(); }
    // Ends every job's thread, a run under way first (the warm-up at once, a password prompt with
    // it); nothing of the background runs afterwards.
    void stop() { jobs_.stop(); }

  private:
    static std::vector<PeriodicJob> jobs_of(BackgroundWork& self, BackgroundEnvironment& env);

    TunnelWatch tunnel_;
    TrafficMeter traffic_;
    BackendWatch backend_;
    // Declared last: its threads use the watches, and it stops them first when destroyed.
    PeriodicJobs jobs_;
};

// The client's background: the watch of `state`'s service and its traffic meter, telling `events`
// and setting `tray` (none when null); the backend questions of `state`'s session; the service's
// warm-up; the two refreshes of `state`.
BackgroundEnvironment background_environment(AppState& state, EventEmitter& events,
                                             TrayState* tray);

}  // namespace velka::core
