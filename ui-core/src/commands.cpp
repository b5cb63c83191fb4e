/*
 * Joins the command lists of the separate areas into one table and sends calls through it.
 */
#include "velka/core/commands.hpp"

#include <iterator>

namespace velka::core {

CommandTable build_command_table() {
    std::vector<CommandEntry> all;
    // area is a copy because the elements of an initializer list are const; its entries can then
    // be moved.
    for (auto area :
         {shell_commands(), service_link_commands(), tunnel_commands(), servers_commands(),
          account_commands(), support_commands(), updates_commands()})
        all.insert(all.end(), std::make_move_iterator(area.begin()),
                   std::make_move_iterator(area.end()));
    return CommandTable(std::move(all));
}

bool dispatch_command(AppHandle& app, std::string_view name, common::json::Value args,
                      ReplyFn reply) {
    // Built on the first call and shared by later ones.
    static const CommandTable table = build_command_table();
    return table.dispatch(app, name, std::move(args), std::move(reply));
}

}  // namespace velka::core
