// velka-vpn-service: the root service that runs the tunnel for the desktop client.
#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "velka/common/log_store.hpp"
#include "velka/platform/paths.hpp"
#include "velka/platform/process.hpp"
#include "velka/platform/signals.hpp"
#include "velka/service/adapter.hpp"
#include "velka/service/client_access.hpp"
#include "velka/service/firewall.hpp"
#include "velka/service/manager.hpp"
#include "velka/service/pipe_server.hpp"
#include "velka/service/request_handler.hpp"
#include "velka/service/service_log.hpp"
#include "velka/service/singbox_config.hpp"
#include "velka/service/trace.hpp"

namespace {

using namespace velka;

// The service's folder holds the configuration with the user's keys: root-owned, and created
// readable for the client, which shows the service's logs.
void prepare_service_dir(const std::filesystem::path& dir) {
    std::error_code ec;
    if (std::filesystem::create_directories(dir, ec))
        std::filesystem::permissions(dir, std::filesystem::perms(0755), ec);
}

}  // namespace

int main() {
    platform::ignore_broken_pipes();
    service::trace("INFO", "velka_vpn_service",
                   "velka-vpn-service starting (elevated tunnel manager, M2)");
    platform::use_service_folder();
    const auto service_dir = platform::service_dir();
    prepare_service_dir(service_dir);
    common::cleanup_old_logs(24);
    service::log_service("service started");

    auto& runner = platform::system_process_runner();
    static const auto firewall = service::make_firewall(runner, service::log_service);
    service::ManagerSettings settings;
    settings.service_dir = service_dir;
    settings.allowed_dirs.push_back(service_dir);
    if (auto product = service::client_product_dir()) settings.allowed_dirs.push_back(*product);
    settings.timing = service::ManagerTiming::from_environment();
    // Lives until the process ends: connection threads use it to the last moment.
    static auto* const manager = new service::Manager(runner, *firewall, settings);

    const auto socket_path = platform::service_socket_path();
    auto server = service::PipeServer::listen(socket_path);
    if (!server) {
        fmt::print(stderr, "Error: {}\n", server.error());
        return 1;
    }
    service::trace(
        "INFO", "velka_vpn_service::pipe_server",
        fmt::format("pipe server listening on {} (with peer check)", socket_path.string()));
    manager->reset_firewall_policy();

    const service::RequestContext context{
        *manager,
        [] { return service::read_adapter_counters(service::kAdapterName); },
        [&server] {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            server->remove_socket();
            std::fflush(nullptr);
            std::_Exit(0);
        },
    };
    server->serve(
        service::PeerAccess::from_environment(),
        [&context](std::string_view line) {
            return service::reply_line(service::handle_request(line, context));
        },
        [](std::string_view message) {
            return service::reply_line(
                common::Response{common::Response::Error{std::string(message)}});
        });
}
