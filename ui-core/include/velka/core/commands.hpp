#pragma once

// The command entries each area of the client contributes, and the table assembled from them.

#include <string_view>
#include <vector>

#include "velka/core/command_table.hpp"

namespace velka::core {

// One list per area, each in its folder's commands.cpp (src/<area>/commands.cpp).

// Opening links and the log folder, the logs, the client's start at log-in, version, branding,
// backend origin, the pending sign-in link, the QR code. The tray follows the tunnel watch.
std::vector<CommandEntry> shell_commands();

// The service's registration with the system (`autostart_status`, `install_autostart`,
// `uninstall_autostart`).
std::vector<CommandEntry> service_link_commands();

// Connect, disconnect and the polls, the WireGuard pool change, the refresh of the cached
// configurations, the settings the connect reads, the split-tunnel rules text as stored and read,
// the running programs, the block-list sources and their refresh.
std::vector<CommandEntry> tunnel_commands();

// The server locations of a service, the ping targets' connect times, the tunnel ping and the
// speed test.
std::vector<CommandEntry> servers_commands();

// Stored logins, sign-in and sign-out, the password reset, the backend's public settings, tariffs
// and trial, promo codes, the subscription and services, payments, autopay, TV pairing and
// creating an account.
std::vector<CommandEntry> account_commands();

// Problem reports and their queue, the support chat, notifications, the mobile app's version
// record and the news channel's subscriber count.
std::vector<CommandEntry> support_commands();

// Whether a newer client is offered, and its installation (`ota_check`, `ota_install`).
std::vector<CommandEntry> updates_commands();

// Every area's entries in one table.
CommandTable build_command_table();

// The one handler of the page's command calls, on the table of every area (built once): false
// when `name` is unknown, and the caller then rejects the call with command_not_found(name).
bool dispatch_command(AppHandle& app, std::string_view name, common::json::Value args,
                      ReplyFn reply);

}  // namespace velka::core
