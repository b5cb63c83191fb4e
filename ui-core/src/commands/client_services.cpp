// Commands of the client's own services: stored logins and sign-out, the running programs, the
// QR code, log tails, the branding record and the service's start-up unit.

#include "velka/common/json.hpp"
#include "velka/core/app_handle.hpp"
#include "velka/core/app_state.hpp"
#include "velka/core/commands.hpp"
#include "velka/core/credentials.hpp"
#include "velka/core/process_rows.hpp"
#include "velka/core/qr_svg.hpp"
#include "velka/core/service_control.hpp"
#include "velka/core/shell_replies.hpp"

namespace velka::core {
namespace {

using enum ArgType;
using enum CommandThread;

// Built anew for each command. It holds a plain pointer to the app's process runner, so it must
// not outlive the AppHandle; the remaining fields keep their defaults.
ServiceControl service_control(AppHandle& app) {
    ServiceControl control;
    control.runner = &app.processes;
    return control;
}

// The store is dereferenced without a test, here and in get_remembered, so the app state must hold
// one before commands are served.
CommandResult get_login(AppHandle& app, const CommandArgs&) {
    return get_login_reply(*app.state.credential_store);
}

CommandResult get_remembered(AppHandle& app, const CommandArgs&) {
    return get_remembered_reply(*app.state.credential_store);
}

CommandResult logout_cmd(AppHandle& app, const CommandArgs&) {
    return logout(app.state);
}

CommandResult list_processes(AppHandle&, const CommandArgs&) {
    return common::json::encode(collect_processes());
}

// An error from qr_svg becomes the command's own error, so the page gets either a complete SVG
// string or the reason, not an empty picture.
CommandResult qr_svg_cmd(AppHandle&, const CommandArgs& args) {
    auto svg = qr_svg(args.string("text"));
    if (!svg) return std::unexpected(svg.error());
    return reply_string(*svg);
}

// There is no failure branch: whatever text read_log returns is the reply.
CommandResult read_log_cmd(AppHandle&, const CommandArgs& args) {
    return reply_string(read_log(args.string("name")));
}

CommandResult get_brand(AppHandle& app, const CommandArgs&) {
    return brand_reply(app.state.brand_config);
}

CommandResult autostart_status(AppHandle& app, const CommandArgs&) {
    return reply_bool(service_task_exists(service_control(app)));
}

// Success carries no value, so the page gets null; an error from the task's installation is passed
// on unchanged.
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

// Handlers read arguments by the names declared in their rows, so "text" and "name" must be
// changed in both places together. Only list_processes is marked Task; the other rows are marked
// Main.
std::vector<CommandEntry> client_service_commands() {
    return {
        {"autostart_status", Main, {}, autostart_status},
        {"get_brand", Main, {}, get_brand},
        {"get_login", Main, {}, get_login},
        {"get_remembered", Main, {}, get_remembered},
        {"install_autostart", Main, {}, install_autostart},
        {"list_processes", Task, {}, list_processes},
        {"logout", Main, {}, logout_cmd},
        {"qr_svg", Main, {{"text", String}}, qr_svg_cmd},
        {"read_log", Main, {{"name", String}}, read_log_cmd},
        {"uninstall_autostart", Main, {}, uninstall_autostart},
    };
}

}  // namespace velka::core
