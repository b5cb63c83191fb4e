// The shell's own commands: settings, split rules text, opening links and the log folder, the
// list of logs, start at log-in, sign-in state, version, backend origin, speed-test stop, the
// pending sign-in link and the tray's state.

#include <fmt/format.h>

#include "velka/api/client.hpp"
#include "velka/api/url.hpp"
#include "velka/common/app_version.hpp"
#include "velka/common/json.hpp"
#include "velka/common/log_store.hpp"
#include "velka/core/app_handle.hpp"
#include "velka/core/app_state.hpp"
#include "velka/core/commands.hpp"
#include "velka/core/credentials.hpp"
#include "velka/core/deep_link.hpp"
#include "velka/core/local_files.hpp"
#include "velka/core/settings_store.hpp"
#include "velka/core/tray.hpp"
#include "velka/platform/autostart.hpp"
#include "velka/platform/desktop_open.hpp"

namespace velka::core {
namespace {

using enum ArgType;
using enum CommandThread;

CommandResult get_settings(AppHandle&, const CommandArgs&) {
    return common::json::encode(load_settings());
}

CommandResult save_settings_cmd(AppHandle&, const CommandArgs& args) {
    const api::Settings settings{.kill_switch = args.boolean("killSwitch"),
                                 .wg_mtu = args.opt_u32("wgMtu"),
                                 .wg_keepalive = args.opt_u32("wgKeepalive")};
    // A lost save would leave the kill switch silently off at the next connect: say so.
    if (auto saved = save_settings(settings); !saved)
        return std::unexpected(fmt::format("не удалось сохранить настройки: {}", saved.error()));
    return reply_null();
}

CommandResult save_split_config(AppHandle&, const CommandArgs& args) {
    if (auto saved = save_local_file(split_config_path(), args.string("json")); !saved)
        return std::unexpected(
            fmt::format("не удалось сохранить правила раздельного туннеля: {}", saved.error()));
    return reply_null();
}

// Only web addresses leave the client: a page that could open any path or scheme could start
// programs on the user's machine.
CommandResult open_external(AppHandle& app, const CommandArgs& args) {
    const auto url = api::parse_url(args.string("url"));
    if (!url || (url->scheme != "http" && url->scheme != "https"))
        return std::unexpected(
            fmt::format("можно открыть только адрес http:// или https://: {}", args.string("url")));
    if (auto opened = platform::open_with_desktop(app.processes, url->serialized); !opened)
        return std::unexpected(opened.error());
    return reply_null();
}

CommandResult open_logs_folder(AppHandle& app, const CommandArgs&) {
    if (auto opened = platform::open_with_desktop(app.processes, common::logs_dir().native());
        !opened)
        return std::unexpected(opened.error());
    return reply_null();
}

CommandResult app_autostart_set(AppHandle& app, const CommandArgs& args) {
    if (auto set = app.autostart.set_enabled(args.boolean("enable")); !set)
        return std::unexpected(set.error());
    return reply_null();
}

CommandResult app_autostart_status(AppHandle& app, const CommandArgs&) {
    return reply_bool(app.autostart.is_enabled().value_or(false));
}

// True when a token or stored credentials exist; the token's validity is not tested.
CommandResult auth_state(AppHandle& app, const CommandArgs&) {
    if (app.state.session_token_slot.get()) return reply_bool(true);
    return reply_bool(load_credentials(*app.state.credential_store).has_value());
}

CommandResult app_version(AppHandle&, const CommandArgs&) {
    return reply_string(common::kAppVersion);
}

CommandResult backend_origin(AppHandle& app, const CommandArgs&) {
    return reply_string(api::client_current_base(app.state.api));
}

CommandResult stop_speedtest(AppHandle& app, const CommandArgs&) {
    app.state.speedtest_stop->store(true);
    return reply_null();
}

CommandResult take_pending_deeplink_cmd(AppHandle& app, const CommandArgs&) {
    return reply_optional_string(take_pending_deeplink(app));
}

// The page's picture of the tunnel on the tray icon; nothing happens before the tray exists.
CommandResult tray_set_state(AppHandle& app, const CommandArgs& args) {
    if (app.tray)
        app.tray->set_state(args.boolean("connected"), args.string("country"), args.string("flag"));
    return reply_null();
}

CommandResult list_logs(AppHandle&, const CommandArgs&) {
    return common::json::encode(common::list_log_files());
}

}  // namespace

std::vector<CommandEntry> shell_commands() {
    return {
        {"app_autostart_set", Main, {{"enable", Boolean}}, app_autostart_set},
        {"app_autostart_status", Main, {}, app_autostart_status},
        {"app_version", Main, {}, app_version},
        {"auth_state", Main, {}, auth_state},
        {"backend_origin", Main, {}, backend_origin},
        {"get_settings", Main, {}, get_settings},
        {"list_logs", Main, {}, list_logs},
        {"open_external", Main, {{"url", String}}, open_external},
        {"open_logs_folder", Main, {}, open_logs_folder},
        {"save_settings",
         Main,
         {{"killSwitch", Boolean}, {"wgMtu", U32, true}, {"wgKeepalive", U32, true}},
         save_settings_cmd},
        {"save_split_config", Main, {{"json", String}}, save_split_config},
        {"stop_speedtest", Main, {}, stop_speedtest},
        {"take_pending_deeplink", Main, {}, take_pending_deeplink_cmd},
        {"tray_set_state",
         Main,
         {{"connected", Boolean}, {"country", String}, {"flag", String}},
         tray_set_state},
    };
}

}  // namespace velka::core
