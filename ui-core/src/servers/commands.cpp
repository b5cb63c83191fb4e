// The servers' commands: the server locations, the ping targets' connect times, the tunnel ping
// and the speed test.

#include "velka/core/commands.hpp"

#include <fmt/format.h>

#include "velka/api/requests/nodes.hpp"
#include "velka/api/session.hpp"
#include "velka/common/json_writer.hpp"
#include "velka/core/app_handle.hpp"
#include "velka/core/app_state.hpp"
#include "velka/core/servers/node_rows.hpp"
#include "velka/core/servers/ping.hpp"
#include "velka/core/servers/speedtest_options.hpp"
#include "velka/core/servers/speedtest_run.hpp"
#include "velka/core/session_command.hpp"

namespace velka::core {
namespace {

using enum ArgType;
using enum CommandThread;

CommandResult get_nodes(AppHandle& app, const CommandArgs& args) {
    // An empty preference is sent as "prefer=", unlike the subscription's query.
    const auto prefer = args.opt_string("prefer");
    const auto user_service_id = args.opt_i64("userServiceId");
    const bool fresh = args.opt_boolean("fresh").value_or(false);
    return session_reply(
        app.state,
        [&](const api::ApiClient& api, std::string_view token) {
            return api::api_nodes(api, token, prefer, user_service_id, fresh);
        },
        [&app](api::NodesResponse reply) {
            // The tunnel's record names the location it goes to.
            app.state.locations.learn(reply.nodes);
            return to_node_rows(std::move(reply.nodes));
        });
}

// The backend's targets for the service and protocol, each timed at once; a map from code to
// milliseconds (-1: no connection).
CommandResult ping_nodes(AppHandle& app, const CommandArgs& args) {
    const auto prefer = args.opt_string("prefer");
    const auto user_service_id = args.opt_i64("userServiceId");
    auto reply =
        api::call_authorized(app.state.api, app.state.session, [&](const std::string& token) {
            return api::api_ping_targets(app.state.api, token, prefer, user_service_id);
        });
    if (!reply) return std::unexpected(session_failure(reply.error()));
    return ping_map_json(probe_ping_targets(reply->targets));
}

// The best connect time to the fixed resolvers, or -1: whether traffic flows right now.
CommandResult tunnel_ping_cmd(AppHandle&, const CommandArgs&) {
    const auto targets = speedtest_options().tunnel_ping_targets;
    return fmt::format("{}", tunnel_ping(targets, system_timed_connect()));
}

// Every pool's latency, and with `full` the speed of the fastest; the count of pools.
CommandResult run_speedtest_cmd(AppHandle& app, const CommandArgs& args) {
    const SpeedtestRequest request{.prefer = args.opt_string("prefer"),
                                   .user_service_id = args.opt_i64("userServiceId"),
                                   .full = args.boolean("full")};
    const auto count = run_speedtest(app, speedtest_env(app), request);
    if (!count) return std::unexpected(count.error());
    return std::to_string(*count);
}

// One pool's speed in Mbit/s.
CommandResult speedtest_one_cmd(AppHandle& app, const CommandArgs& args) {
    const auto mbps = speedtest_one(app, speedtest_env(app), args.opt_string("prefer"),
                                    args.opt_i64("userServiceId"), args.string("code"));
    if (!mbps) return std::unexpected(mbps.error());
    std::string reply;
    common::json::append_f64(reply, *mbps);
    return reply;
}

// The speed test's tasks watch the flag; the next test clears it when it starts.
CommandResult stop_speedtest(AppHandle& app, const CommandArgs&) {
    app.state.speedtest_stop->store(true);
    return reply_null();
}

}  // namespace

std::vector<CommandEntry> servers_commands() {
    return {
        {"get_nodes",
         Task,
         {{"prefer", String, true}, {"userServiceId", I64, true}, {"fresh", Boolean, true}},
         get_nodes},
        {"ping_nodes", Task, {{"prefer", String, true}, {"userServiceId", I64, true}}, ping_nodes},
        {"run_speedtest",
         Task,
         {{"prefer", String, true}, {"userServiceId", I64, true}, {"full", Boolean}},
         run_speedtest_cmd},
        {"speedtest_one",
         Task,
         {{"prefer", String, true}, {"userServiceId", I64, true}, {"code", String}},
         speedtest_one_cmd},
        {"stop_speedtest", Main, {}, stop_speedtest},
        {"tunnel_ping", Task, {}, tunnel_ping_cmd},
    };
}

}  // namespace velka::core
