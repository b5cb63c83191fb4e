// The servers' commands: the ping targets' connect times, the tunnel ping, stopping a speed test.

#include "velka/core/commands.hpp"

#include <fmt/format.h>

#include "velka/api/requests/nodes.hpp"
#include "velka/api/session.hpp"
#include "velka/core/app_handle.hpp"
#include "velka/core/app_state.hpp"
#include "velka/core/servers/ping.hpp"
#include "velka/core/servers/speedtest_options.hpp"

namespace velka::core {
namespace {

using enum ArgType;
using enum CommandThread;

// The backend's targets for the service and protocol, each timed at once; a map from code to
// milliseconds (-1: no connection).
CommandResult ping_nodes(AppHandle& app, const CommandArgs& args) {
    const auto prefer = args.opt_string("prefer");
    const auto user_service_id = args.opt_i64("userServiceId");
    auto reply =
        api::call_authorized(app.state.api, app.state.session, [&](const std::string& token) {
            return api::api_ping_targets(app.state.api, token, prefer, user_service_id);
        });
    if (!reply) return std::unexpected(std::move(reply.error()));
    return ping_map_json(probe_ping_targets(reply->targets));
}

// The best connect time to the fixed resolvers, or -1: whether traffic flows right now.
CommandResult tunnel_ping_cmd(AppHandle&, const CommandArgs&) {
    const auto targets = speedtest_options().tunnel_ping_targets;
    return fmt::format("{}", tunnel_ping(targets, system_timed_connect()));
}

// The speed test's tasks watch the flag; the next test clears it when it starts.
CommandResult stop_speedtest(AppHandle& app, const CommandArgs&) {
    app.state.speedtest_stop->store(true);
    return reply_null();
}

}  // namespace

std::vector<CommandEntry> servers_commands() {
    return {
        {"ping_nodes", Task, {{"prefer", String, true}, {"userServiceId", I64, true}}, ping_nodes},
        {"stop_speedtest", Main, {}, stop_speedtest},
        {"tunnel_ping", Task, {}, tunnel_ping_cmd},
    };
}

}  // namespace velka::core
