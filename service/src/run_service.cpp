#include "velka/service/run_service.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "velka/common/log_store.hpp"
#include "velka/platform/files.hpp"
#include "velka/platform/paths.hpp"
#include "velka/platform/process.hpp"
#include "velka/platform/signals.hpp"
#include "velka/platform/user.hpp"
#include "velka/platform/user_files.hpp"
#include "velka/service/adapter.hpp"
#include "velka/service/client_access.hpp"
#include "velka/service/firewall.hpp"
#include "velka/service/manager.hpp"
#include "velka/service/pipe_server.hpp"
#include "velka/service/request_handler.hpp"
#include "velka/service/service_folder.hpp"
#include "velka/service/service_log.hpp"
#include "velka/service/singbox_config.hpp"
#include "velka/service/singbox_inputs.hpp"
#include "velka/service/singbox_launch.hpp"
#include "velka/service/singbox_users.hpp"
#include "velka/service/trace.hpp"

namespace velka::service {
namespace {

[[noreturn]] void fail_start(const std::string& message, int status = 1) {
    fmt::print(stderr, "Error: {}\n", message);
    std::exit(status);
}

// The service's folder itself; nothing in it is touched before the served user's record is read.
std::expected<ServiceFolders, std::string> service_folders() {
    auto root = platform::ensure_trusted_folder(platform::service_dir(), 0755);
    if (!root) return std::unexpected(root.error());
    return ServiceFolders::in(*root);
}

// sing-box's working folder, the one folder of the tree it may change, becomes the user's it most
// likely runs as next: its own (root's, until a start can claim one).
std::expected<void, std::string> hand_singbox_its_folder(const ServiceFolders& folders,
                                                         SingboxUsers* singbox) {
    if (!singbox) return platform::ensure_own_folder(folders.work, 0700);
    auto own = singbox->own();
    if (!own) warn_service(fmt::format("sing-box: {}", own.error()));
    return hand_work_dir(folders.work, own.value_or(platform::Identity{}), folders.trash);
}

}  // namespace

void run_service(const ServiceSettings& service_settings) {
    // Before any thread: SIGTERM (systemd's stop) and SIGINT are taken by one thread below.
    platform::hold_termination_signals();
    platform::ignore_broken_pipes();
    trace("INFO", "velka_vpn_service", "velka-vpn-service starting (elevated tunnel manager, M2)");
    platform::use_service_folder();
    const auto served = served_client_uid();
    // The socket first: a service that finds another one running (another user's instance, say)
    // ends before it writes a line or hands the shared folder's logs to its own user.
    const auto socket_path = platform::service_socket_path();
    auto server = PipeServer::listen(socket_path);
    if (!server)
        fail_start(server.error().message, server.error().kind == platform::ClaimError::Kind::Taken
                                               ? kExitAnotherServiceRuns
                                               : 1);
    // Root contains sing-box; a service that is not root cannot give it more than its own rights.
    std::shared_ptr<SingboxUsers> singbox_users;
    if (platform::current_user_id() == 0)
        singbox_users = std::make_shared<SingboxUsers>(
            served, platform::user_named(std::string(kSingboxSystemUser)));
    // A start that fails from here on leaves no socket behind for clients to find.
    const auto give_up = [&server](const std::string& why) {
        server->remove_socket();
        fail_start(why);
    };
    // Every log this service makes is for the served user to read, and nobody else.
    common::set_log_reader(served);
    const auto folders = service_folders();
    if (!folders) give_up(folders.error());

    auto& runner = platform::system_process_runner();
    // Opened while descriptors are plenty; the kill switch then never needs a new one.
    static const auto firewall = make_firewall(log_service, service_settings.firewall_dry_run);
    ManagerSettings settings;
    settings.service_dir = folders->root;
    settings.work_dir = folders->work;
    settings.trash_dir = folders->trash;
    settings.inputs_dir = folders->inputs;
    if (served) settings.file_reader = platform::identity_of(*served);
    if (singbox_users) {
        auto contain =
            singbox_containment(folders->work, platform::service_socket_path().parent_path());
        contain.private_run = service_settings.singbox_private_run;
        settings.singbox_containment = ContainedSingbox{std::move(contain), singbox_users};
    }
    settings.timing = service_settings.timing;
    // Lives until the process ends: connection threads use it to the last moment.
    static auto* const manager = new Manager(runner, *firewall, settings);

    // This is the one service (it holds the socket): what a killed one or another user's left is
    // its to clear, before it writes a line.
    if (auto taken = take_over_service_folder(*folders, served); !taken) give_up(taken.error());
    common::cleanup_old_logs(24);
    log_service("service started");
    if (!singbox_users) warn_service("sing-box runs with the service's own rights: it is not root");
    if (auto handed = hand_singbox_its_folder(*folders, singbox_users.get()); !handed)
        give_up(handed.error());
    trace("INFO", "velka_vpn_service::pipe_server",
          fmt::format("pipe server listening on {} (with peer check)", socket_path.string()));
    // A block left by a killed service stays: lifting it here would let traffic out before the
    // user has a tunnel again.
    manager->keep_found_block();

    const auto end_process = [&server] {
        server->remove_socket();
        std::fflush(nullptr);
        std::_Exit(0);
    };
    // systemd's stop ends the service as the shutdown request does: sing-box stops and the
    // block is lifted, since no service would be left to lift it or to report it.
    std::thread([&end_process] {
        const char* signal = platform::wait_for_termination();
        (void)manager->disconnect();
        log_service(fmt::format("shutdown requested ({})", signal));
        end_process();
    }).detach();

    const RequestContext context{
        *manager,
        [] { return read_adapter_counters(kAdapterName); },
        [&end_process] {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            end_process();
        },
    };
    server->serve(PeerAccess::from_environment(), request_handlers(context),
                  service_settings.limits);
}

}  // namespace velka::service
