#pragma once

// How the tunnel's commands and tasks reach the service and pace their waits: the product's
// values by default; tests point them at a service of their own and shorten the waits.

#include <chrono>
#include <memory>

#include "velka/core/service_link/pipe_client.hpp"
#include "velka/core/service_link/service_control.hpp"

namespace velka::platform {
class HostResolver;
}

namespace velka::core {

struct AppHandle;

struct TunnelLinks {
    // Every request to the service: its socket and the 20 s limit.
    PipeClientOptions pipe{};
    // Starting the service when it does not answer; its socket is `pipe`'s and its process runner
    // the application's (see tunnel_service_control).
    ServiceControl service{};
    // The wait between two heartbeats of a held WireGuard session.
    std::chrono::milliseconds heartbeat_period{40000};
    // Looks up VLESS server names for DNS pinning; null: the system resolver.
    std::shared_ptr<platform::HostResolver> resolver{};
};

// `links.service` with the application's process runner and the socket of `links.pipe`.
ServiceControl tunnel_service_control(AppHandle& app);

// The resolver of the links, else the one system resolver of the process.
platform::HostResolver& tunnel_resolver(const TunnelLinks& links);

}  // namespace velka::core
