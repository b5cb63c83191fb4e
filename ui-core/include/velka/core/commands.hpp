#pragma once

// The command entries each area of the client contributes, and the table assembled from them.

#include <string_view>
#include <vector>

#include "velka/core/command_table.hpp"

namespace velka::core {

// Settings, split rules text, opening links and the log folder, the list of logs, start at log-in,
// sign-in state, version, backend origin, speed-test stop, the pending sign-in link, the tray.
std::vector<CommandEntry> shell_commands();

// Stored logins and sign-out, running programs, QR code, log tails, branding, the service's unit.
std::vector<CommandEntry> client_service_commands();

// Every area's entries in one table.
CommandTable build_command_table();

// The one handler of the page's command calls, on the table of every area (built once): false
// when `name` is unknown, and the caller then rejects the call with command_not_found(name).
bool dispatch_command(AppHandle& app, std::string_view name, common::json::Value args,
                      ReplyFn reply);

}  // namespace velka::core
