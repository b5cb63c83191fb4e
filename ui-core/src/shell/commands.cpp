// The shell's commands: opening links and the log folder, the logs (list and tail), the client's
// start at log-in, version, branding, backend origin, the pending sign-in link and the QR code.

#include "velka/core/commands.hpp"

#include <fmt/format.h>

#include "velka/api/client.hpp"
#include "velka/api/url.hpp"
#include "velka/common/app_version.hpp"
#include "velka/common/json.hpp"
#include "velka/common/log_store.hpp"
#include "velka/core/app_handle.hpp"
#include "velka/core/app_state.hpp"
#include "velka/core/shell/deep_link.hpp"
#include "velka/core/shell/page_errors.hpp"
#include "velka/core/shell/qr_svg.hpp"
#include "velka/core/shell/shell_replies.hpp"
#include "velka/platform/autostart.hpp"
#include "velka/platform/desktop_open.hpp"

namespace velka::core {
namespace {

using enum ArgType;
using enum CommandThread;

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

// The page switches its setting back on a failure and shows this text.
CommandResult app_autostart_set(AppHandle& app, const CommandArgs& args) {
    const bool enable = args.boolean("enable");
    if (auto set = app.autostart.set_enabled(enable); !set)
        return std::unexpected(fmt::format(
            "Не удалось {} запуск Velka VPN при входе в систему. Проверьте, что папка "
            "~/.config/autostart доступна для записи, и повторите. Подробности: {}",
            enable ? "включить" : "выключить", set.error().substr(0, set.error().find('\n'))));
    return reply_null();
}

CommandResult app_autostart_status(AppHandle& app, const CommandArgs&) {
    return reply_bool(app.autostart.is_enabled().value_or(false));
}

CommandResult app_version(AppHandle&, const CommandArgs&) {
    return reply_string(common::kAppVersion);
}

CommandResult get_brand(AppHandle& app, const CommandArgs&) {
    return brand_reply(app.state.brand_config);
}

CommandResult backend_origin(AppHandle& app, const CommandArgs&) {
    return reply_string(api::client_current_base(app.state.api));
}

CommandResult take_pending_deeplink_cmd(AppHandle& app, const CommandArgs&) {
    return reply_optional_string(take_pending_deeplink(app));
}

CommandResult list_logs(AppHandle&, const CommandArgs&) {
    return common::json::encode(common::list_log_files());
}

CommandResult read_log_cmd(AppHandle&, const CommandArgs& args) {
    return reply_string(read_log(args.string("name")));
}

// One fault of the page, its message and place, into the log "app" (at a bounded rate).
CommandResult log_page_error(AppHandle& app, const CommandArgs& args) {
    if (auto line = app.state.page_errors.admit(args.string("message"), args.string("location"),
                                                PageErrorLog::Clock::now()))
        common::write_log_line("app", *line);
    return reply_null();
}

CommandResult qr_svg_cmd(AppHandle&, const CommandArgs& args) {
    auto svg = qr_svg(args.string("text"));
    if (!svg) return std::unexpected(svg.error());
    return reply_string(*svg);
}

}  // namespace

std::vector<CommandEntry> shell_commands() {
    return {
        {"app_autostart_set", Main, {{"enable", Boolean}}, app_autostart_set},
        {"app_autostart_status", Main, {}, app_autostart_status},
        {"app_version", Main, {}, app_version},
        {"backend_origin", Main, {}, backend_origin},
        {"get_brand", Main, {}, get_brand},
        {"list_logs", Main, {}, list_logs},
        {"log_page_error", Main, {{"message", String}, {"location", String}}, log_page_error},
        {"open_external", Main, {{"url", String}}, open_external},
        {"open_logs_folder", Main, {}, open_logs_folder},
        {"qr_svg", Main, {{"text", String}}, qr_svg_cmd},
        {"read_log", Main, {{"name", String}}, read_log_cmd},
        {"take_pending_deeplink", Main, {}, take_pending_deeplink_cmd},
    };
}

}  // namespace velka::core
