/*
 * Joins the shell's and the client services' entries into one table; each area is a copy, so
 * moving from it works.
 */
#include "velka/core/commands.hpp"

#include <iterator>

namespace velka::core {

CommandTable build_command_table() {
    std::vector<CommandEntry> all;
    for (auto area : {shell_commands(), client_service_commands()})
        all.insert(all.end(), std::make_move_iterator(area.begin()),
                   std::make_move_iterator(area.end()));
    return CommandTable(std::move(all));
}

}  // namespace velka::core
