#pragma once

// The one way the client obtains a tunnel configuration from the backend (connect, hourly
// refresh, pool change, speed test), and the pool change itself.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "velka/api/requests/wg_session.hpp"
#include "velka/api/session.hpp"
#include "velka/core/command_table.hpp"

namespace velka::core {

struct AppHandle;
struct AppState;

// The configuration text exactly as the backend sent it, or the answer that another device holds
// the WireGuard session; else the authorized call's error.
using VpnConfigResult = std::expected<api::VpnConfigReply, api::SessionError>;

// The tunnel configuration request inside the authorized call. For a WireGuard configuration it
// writes the "[awg-diag]" line; the text itself is never logged.
VpnConfigResult fetch_vpn_config(AppState& state, std::optional<std::string_view> server,
                                 std::optional<std::string_view> prefer,
                                 std::optional<std::int64_t> user_service_id);

// The "[awg-diag]" line for a configuration holding the quoted word "wireguard": which AmneziaWG
// keys appear quoted anywhere in the text (a plain substring search); none for any other text.
std::optional<std::string> awg_diag_line(std::optional<std::string_view> server,
                                         std::string_view config);

// A value for the log as None or Some("…"), escaped as a JSON string is, so that a crafted value
// cannot start a line of its own.
std::string log_optional(std::optional<std::string_view> value);

// Moves the WireGuard session to the pool `server_code` (always asking for "wg") and caches the
// new configuration as the active WireGuard entry when a service is given. Null, or "wg_busy"
// (after the event "wg:busy"), "offline_pool_change" when the backend cannot be reached, or the
// fetch's error text.
CommandResult wg_change_pool(AppHandle& app, const std::string& server_code,
                             std::optional<std::int64_t> user_service_id);

}  // namespace velka::core
