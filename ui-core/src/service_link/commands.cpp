// The service link's commands: the service's registration with the system, which starts it at
// boot (not the client's own start at log-in, which is the shell's). A failure answers the
// user's text, so the page can switch its setting back and say why.

#include "velka/core/commands.hpp"

#include "velka/core/app_handle.hpp"
#include "velka/core/service_link/service_control.hpp"

namespace velka::core {
namespace {

using enum CommandThread;

ServiceControl service_control(AppHandle& app) {
    ServiceControl control;
    control.runner = &app.processes;
    return control;
}

CommandResult autostart_status(AppHandle& app, const CommandArgs&) {
    return reply_bool(service_task_exists(service_control(app)));
}

CommandResult install_autostart(AppHandle& app, const CommandArgs&) {
    if (auto done = install_service_task(service_control(app)); !done)
        return std::unexpected(done.error());
    return reply_null();
}

CommandResult uninstall_autostart(AppHandle& app, const CommandArgs&) {
    if (auto done = uninstall_service_task(service_control(app)); !done)
        return std::unexpected(done.error());
    return reply_null();
}

}  // namespace

std::vector<CommandEntry> service_link_commands() {
    return {
        {"autostart_status", Main, {}, autostart_status},
        {"install_autostart", Main, {}, install_autostart},
        {"uninstall_autostart", Main, {}, uninstall_autostart},
    };
}

}  // namespace velka::core
