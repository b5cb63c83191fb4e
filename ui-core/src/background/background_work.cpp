/*
 * Runs the application's recurring work as named jobs of PeriodicJobs. background_environment ties
 * the actions to AppState, the event emitter and the tray, and jobs_of turns them into a job list
 * whose functions call back into the BackgroundWork. The tunnel watch and the traffic poll share
 * one job, and its pace depends on whether the window is seen.
 */
#include "velka/core/background/background_work.hpp"

#include "velka/api/endpoints_refresh.hpp"
#include "velka/core/app_handle.hpp"
#include "velka/core/app_state.hpp"
#include "velka/core/service_link/service_control.hpp"
#include "velka/core/shell/tray.hpp"
#include "velka/core/tunnel/config_refresh.hpp"
#include "velka/core/tunnel/tunnel_control.hpp"

namespace velka::core {

namespace {

// The tunnel commands' poke reaches the watch's job.
TunnelWatchEnvironment poked_by(TunnelWatchEnvironment env, PeriodicJobs& jobs) {
    // Only the reference is kept here. The constructor calls this before jobs_ is built, so wake
    // must not be called until construction is over.
    env.wake = [&jobs] { jobs.poke(kTunnelWatchJob); };
    return env;
}

}  // namespace

// jobs_of counts the questions of backend_, so backend_ has to be constructed before jobs_. The
// moves above it take only the tunnel, traffic and backend parts of env; the remaining actions are
// still there for jobs_of to move out.
BackgroundWork::BackgroundWork(BackgroundEnvironment env, JobClock& clock, JobGuard guard)
    : tunnel_(poked_by(std::move(env.tunnel), jobs_)),
      traffic_(std::move(env.traffic)),
      backend_(std::move(env.backend)),
      jobs_(jobs_of(*this, env), clock, std::move(guard)) {}

// A window that becomes seen gets a tick at once instead of waiting out the unseen period; one
// that goes out of sight only changes the pace. Before the jobs start the poke has no effect, but
// the new period is kept.
void BackgroundWork::set_window_seen(bool seen) {
    traffic_.set_window_seen(seen);
    // Poked before the period changes: a poll that comes of the change itself would make the poke
    // one more.
    if (seen) jobs_.poke(kTunnelWatchJob);
    jobs_.set_period(kTunnelWatchJob, seen ? kTunnelWatchPeriod : kTunnelWatchUnseenPeriod);
}

// The job functions hold self by reference, so the object must stay in place while they can run.
// An optional action that is empty adds no job.
std::vector<PeriodicJob> BackgroundWork::jobs_of(BackgroundWork& self, BackgroundEnvironment& env) {
    std::vector<PeriodicJob> jobs;
    jobs.push_back({.name = std::string(kTunnelWatchJob),
                    .run =
                        [&self](std::stop_token) {
                            // The order matters: the traffic tick works from the record this
                            // tunnel tick has just left. Sharing one job also keeps the two from
                            // overlapping.
                            self.tunnel_.tick();
                            self.traffic_.tick(self.tunnel_.record());
                        },
                    .period = kTunnelWatchUnseenPeriod});
    for (std::size_t i = 0; i < self.backend_.questions().size(); ++i) {
        const BackendQuestion& question = self.backend_.questions()[i];
        // The function keeps the index and asks backend_ by it. With first_after_period set, the
        // first question comes one full period after the start and not at once.
        jobs.push_back({.name = question.event,
                        .run = [&self, i](std::stop_token) { self.backend_.ask(i); },
                        .period = question.period,
                        .first_after_period = true});
    }
    if (env.warm_up)
        jobs.push_back({.name = "service warm-up",
                        .run = [&self, warm_up = std::move(env.warm_up)](std::stop_token stop) {
                            // Why the service never started is what the page's notice says; a
                            // warm-up the quit ended has nothing to tell: the user is leaving.
                            if (auto up = warm_up(stop); !up && !stop.stop_requested())
                                self.tunnel_.note_service_failure(std::move(up.error()));
                        }});
    if (env.refresh_config_cache)
        jobs.push_back(
            {.name = "config cache refresh",
             .run = [refresh = std::move(env.refresh_config_cache)](std::stop_token) { refresh(); },
             .period = kConfigRefreshInterval});
    if (env.refresh_endpoints)
        jobs.push_back(
            {.name = "endpoints refresh",
             .run = [refresh = std::move(env.refresh_endpoints)](std::stop_token) { refresh(); },
             .period = api::kEndpointsRefreshInterval});
    return jobs;
}

// The functions refer to state, events and tray without owning them, so these have to outlive the
// jobs. The endpoints refresh is the exception: it holds its own copy of the api client. Without a
// tray tell_counters is an empty function.
BackgroundEnvironment background_environment(AppState& state, EventEmitter& events,
                                             TrayState* tray) {
    return {
        .tunnel = tunnel_watch_environment(state, events, tray),
        .traffic =
            {
                .ask_stats =
                    [&state] { return ask_tunnel_traffic(state, poll_pipe_options(state)); },
                .emit =
                    [&events](std::string_view payload) { events.emit("tunnel:traffic", payload); },
                .tell_counters = tray ? std::function<void(std::uint64_t, std::uint64_t)>(
                                            [tray](std::uint64_t rx, std::uint64_t tx) {
                                                tray->set_counters(rx, tx);
                                            })
                                      : nullptr,
            },
        .backend = backend_watch_environment(state, events),
        .warm_up =
            [](std::stop_token stop) {
                // Passes the job's stop token on, so that the warm-up can notice a quit.
                ServiceControl control;
                control.stop = std::move(stop);
                return prewarm_service(control);
            },
        .refresh_config_cache = [&state] { refresh_config_cache(state); },
        .refresh_endpoints = [api = state.api] { api::refresh_endpoints_once(api); },
    };
}

}  // namespace velka::core
