#include "velka/core/tunnel/tunnel_links.hpp"

#include "velka/core/app_handle.hpp"
#include "velka/core/app_state.hpp"
#include "velka/platform/host_resolver.hpp"

namespace velka::core {

ServiceControl tunnel_service_control(AppHandle& app) {
    const TunnelLinks& links = app.state.tunnel_links;
    ServiceControl control = links.service;
    control.runner = &app.processes;
    control.socket_path = links.pipe.socket_path;
    return control;
}

platform::HostResolver& tunnel_resolver(const TunnelLinks& links) {
    if (links.resolver) return *links.resolver;
    // One for the process, so that its bound on concurrent lookups holds for every connect.
    static const std::shared_ptr<platform::HostResolver> system =
        platform::make_system_host_resolver();
    return *system;
}

}  // namespace velka::core
