// The server locations the backend offers for a service, as rows for the page's location list.

#include "velka/api/requests/nodes.hpp"
#include "velka/core/account/session_command.hpp"
#include "velka/core/app_handle.hpp"
#include "velka/core/commands.hpp"

namespace velka::core {
namespace {

using enum CommandThread;
using enum ArgType;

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
        [](api::NodesResponse reply) { return api::to_node_rows(std::move(reply.nodes)); });
}

}  // namespace

std::vector<CommandEntry> server_list_commands() {
    return {
        {"get_nodes",
         Task,
         {{"prefer", String, true}, {"userServiceId", I64, true}, {"fresh", Boolean, true}},
         get_nodes},
    };
}

}  // namespace velka::core
