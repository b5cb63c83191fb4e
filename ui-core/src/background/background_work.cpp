#include "velka/core/background/background_work.hpp"

#include "velka/api/endpoints_refresh.hpp"
#include "velka/core/app_state.hpp"
#include "velka/core/service_link/service_control.hpp"
#include "velka/core/tunnel/config_refresh.hpp"

namespace velka::core {

BackgroundWork::BackgroundWork(BackgroundEnvironment env, JobClock& clock, JobGuard guard)
    : tunnel_(std::move(env.tunnel)),
      backend_(std::move(env.backend)),
      jobs_(jobs_of(*this, env), clock, std::move(guard)) {}

void BackgroundWork::poke_tunnel() {
    jobs_.poke(kTunnelWatchJob);
}

std::vector<PeriodicJob> BackgroundWork::jobs_of(BackgroundWork& self, BackgroundEnvironment& env) {
    std::vector<PeriodicJob> jobs;
    jobs.push_back({.name = std::string(kTunnelWatchJob),
                    .run = [&self] { self.tunnel_.tick(); },
                    .period = kTunnelWatchPeriod});
    for (std::size_t i = 0; i < self.backend_.questions().size(); ++i) {
        const BackendQuestion& question = self.backend_.questions()[i];
        jobs.push_back({.name = question.event,
                        .run = [&self, i] { self.backend_.ask(i); },
                        .period = question.period,
                        .first_after_period = true});
    }
    if (env.warm_up)
        jobs.push_back(
            {.name = "service warm-up", .run = [&self, warm_up = std::move(env.warm_up)] {
                 // Why the service never started is what the page's notice says.
                 if (auto up = warm_up(); !up)
                     self.tunnel_.note_service_failure(std::move(up.error()));
             }});
    if (env.refresh_config_cache)
        jobs.push_back({.name = "config cache refresh",
                        .run = std::move(env.refresh_config_cache),
                        .period = kConfigRefreshInterval});
    if (env.refresh_endpoints)
        jobs.push_back({.name = "endpoints refresh",
                        .run = std::move(env.refresh_endpoints),
                        .period = api::kEndpointsRefreshInterval});
    return jobs;
}

BackgroundEnvironment background_environment(AppState& state, EventEmitter& events,
                                             TrayState* tray) {
    return {
        .tunnel = tunnel_watch_environment(state, events, tray),
        .backend = backend_watch_environment(state, events),
        .warm_up = [] { return prewarm_service(ServiceControl{}); },
        .refresh_config_cache = [&state] { refresh_config_cache(state); },
        .refresh_endpoints = [api = state.api] { api::refresh_endpoints_once(api); },
    };
}

}  // namespace velka::core
