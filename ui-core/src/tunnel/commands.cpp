// The tunnel area's commands: connect, disconnect and the polls, the WireGuard pool change, the
// refresh of the cached configurations, the settings the connect reads, the split file as the page
// stores and reads it with the running programs it may name, and the block-list sources.

#include "velka/core/commands.hpp"

#include <fmt/format.h>

#include "velka/common/json.hpp"
#include "velka/core/app_handle.hpp"
#include "velka/core/app_state.hpp"
#include "velka/core/local_files.hpp"
#include "velka/core/tunnel/blocklist.hpp"
#include "velka/core/tunnel/config_refresh.hpp"
#include "velka/core/tunnel/process_rows.hpp"
#include "velka/core/tunnel/settings_store.hpp"
#include "velka/core/tunnel/split_file.hpp"
#include "velka/core/tunnel/tunnel_control.hpp"
#include "velka/core/tunnel/tunnel_watch.hpp"
#include "velka/core/tunnel/vpn_config.hpp"

namespace velka::core {
namespace {

using enum ArgType;
using enum CommandThread;

// A system message's first line, as the detail after the user's text.
std::string_view first_line(std::string_view text) {
    return text.substr(0, text.find_first_of("\r\n"));
}

CommandResult connect(AppHandle& app, const CommandArgs& args) {
    return vpn_connect(app, {.server_code = args.opt_string("serverCode"),
                             .prefer = args.opt_string("prefer"),
                             .user_service_id = args.opt_i64("userServiceId"),
                             .split_json = args.opt_string("splitJson")});
}

CommandResult disconnect(AppHandle& app, const CommandArgs&) {
    return vpn_disconnect(app);
}

// The service started again where it stopped: a kill switch's block it left stands until a running
// service lifts it, so a signed-out page offers this first. Null once the service answers.
CommandResult start_service_cmd(AppHandle& app, const CommandArgs&) {
    auto up = start_service(app);
    app.tunnel.poke();
    if (!up) return std::unexpected(std::move(up.error()));
    return reply_null();
}

CommandResult status(AppHandle& app, const CommandArgs&) {
    return vpn_status(app);
}

CommandResult stats(AppHandle& app, const CommandArgs&) {
    return vpn_stats(app);
}

CommandResult traffic(AppHandle& app, const CommandArgs&) {
    return vpn_traffic(app);
}

CommandResult change_pool(AppHandle& app, const CommandArgs& args) {
    return wg_change_pool(app, args.string("serverCode"), args.opt_i64("userServiceId"));
}

// Answers once the run has ended, whatever it met.
CommandResult refresh_all(AppHandle& app, const CommandArgs&) {
    refresh_config_cache(app.state);
    return reply_null();
}

CommandResult get_settings(AppHandle&, const CommandArgs&) {
    auto settings = load_settings();
    if (!settings)
        return std::unexpected(fmt::format(
            "Не удалось прочитать настройки. Проверьте, что папка данных Velka VPN доступна, и "
            "откройте настройки снова. Подробности: {}",
            first_line(settings.error())));
    return common::json::encode(*settings);
}

CommandResult save_settings_cmd(AppHandle&, const CommandArgs& args) {
    const Settings settings{.kill_switch = args.boolean("killSwitch"),
                            .wg_mtu = args.opt_u32("wgMtu"),
                            .wg_keepalive = args.opt_u32("wgKeepalive")};
    // A lost save would leave the kill switch silently off at the next connect: say so.
    if (auto saved = save_settings(settings); !saved)
        return std::unexpected(fmt::format(
            "Не удалось сохранить настройки — при следующем подключении будут прежние. Проверьте, "
            "что папка данных Velka VPN доступна для записи и на диске есть место, и повторите. "
            "Подробности: {}",
            first_line(saved.error())));
    return reply_null();
}

CommandResult save_split_config(AppHandle&, const CommandArgs& args) {
    if (auto saved = save_local_file(split_config_path(), args.string("json")); !saved)
        return std::unexpected(fmt::format(
            "Не удалось сохранить правила раздельного туннеля. Проверьте, что папка данных "
            "Velka VPN доступна для записи, и повторите. Подробности: {}",
            first_line(saved.error())));
    return reply_null();
}

CommandResult load_split_config(AppHandle&, const CommandArgs&) {
    return reply_string(read_split_config().value_or(""));
}

CommandResult list_processes(AppHandle&, const CommandArgs&) {
    return common::json::encode(collect_processes());
}

CommandResult get_blocklist_sources(AppHandle&, const CommandArgs&) {
    return common::json::encode(load_blocklist_sources());
}

// Answers null even when the save fails: the page keeps the switches it shows.
CommandResult set_blocklist_sources(AppHandle&, const CommandArgs& args) {
    (void)save_blocklist_sources({.itdog = args.boolean("itdog"),
                                  .antifilter_ip = args.boolean("antifilterIp"),
                                  .antifilter_community = args.boolean("antifilterCommunity")});
    return reply_null();
}

CommandResult update_blocklist_source(AppHandle& app, const CommandArgs& args) {
    auto meta = refresh_blocklist_source(args.string("source"), app.state.blocklist_downloads);
    if (!meta) return std::unexpected(std::move(meta.error()));
    return common::json::encode(*meta);
}

CommandResult blocklist_source_status(AppHandle&, const CommandArgs& args) {
    auto meta = read_source_meta(args.string("source"));
    return meta ? common::json::encode(*meta) : reply_null();
}

}  // namespace

std::vector<CommandEntry> tunnel_commands() {
    return {
        {"blocklist_source_status", Main, {{"source", String}}, blocklist_source_status},
        {"get_blocklist_sources", Main, {}, get_blocklist_sources},
        {"get_settings", Main, {}, get_settings},
        {"list_processes", Task, {}, list_processes},
        {"load_split_config", Main, {}, load_split_config},
        {"save_settings",
         Main,
         {{"killSwitch", Boolean}, {"wgMtu", U32, true}, {"wgKeepalive", U32, true}},
         save_settings_cmd},
        {"save_split_config", Main, {{"json", String}}, save_split_config},
        {"set_blocklist_sources",
         Main,
         {{"itdog", Boolean}, {"antifilterIp", Boolean}, {"antifilterCommunity", Boolean}},
         set_blocklist_sources},
        {"start_service", Task, {}, start_service_cmd},
        {"refresh_all", Task, {}, refresh_all},
        {"update_blocklist_source", Task, {{"source", String}}, update_blocklist_source},
        {"vpn_connect",
         Task,
         {{"serverCode", String, true},
          {"prefer", String, true},
          {"userServiceId", I64, true},
          {"splitJson", String, true}},
         connect},
        {"vpn_disconnect", Task, {}, disconnect},
        {"vpn_stats", Task, {}, stats},
        {"vpn_status", Task, {}, status},
        // Answers what the background last read: nothing waits.
        {"vpn_traffic", Main, {}, traffic},
        {"wg_change_pool",
         Task,
         {{"serverCode", String}, {"userServiceId", I64, true}},
         change_pool},
    };
}

}  // namespace velka::core
