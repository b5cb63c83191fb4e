#pragma once

// The tunnel commands: connect (the user's choice turned into one finished configuration handed
// to the service), disconnect, the state and traffic polls, and the service's start.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "velka/common/json.hpp"
#include "velka/core/command_table.hpp"
#include "velka/core/service_link/pipe_client.hpp"

namespace velka::core {

struct AppHandle;
struct AppState;

namespace json = common::json;

// The answer of `start_trial` with the trial's state.
struct StateReply {
    std::string state;
    std::optional<std::string> error;

    static constexpr std::string_view json_name = "StateReply";
    static constexpr auto json_fields = std::make_tuple(json::field("state", &StateReply::state),
                                                        json::field("error", &StateReply::error));
};

// The answer of `vpn_stats`.
struct TrafficReply {
    std::uint64_t rx_bytes = 0;
    std::uint64_t tx_bytes = 0;

    static constexpr std::string_view json_name = "TrafficReply";
    static constexpr auto json_fields =
        std::make_tuple(json::field("rx_bytes", &TrafficReply::rx_bytes),
                        json::field("tx_bytes", &TrafficReply::tx_bytes));
};

struct ConnectRequest {
    std::optional<std::string> server_code{};
    std::optional<std::string> prefer{};
    std::optional<std::int64_t> user_service_id{};
    // The page's split rules, used only when split.json gives none.
    std::optional<std::string> split_json{};
};

// Makes sure the service runs, starting it elevated where it does not answer. The watch learns
// why it could not be started, for the page's notice of the service.
std::expected<void, CommandError> start_service(AppHandle& app);

// The state the service reports after `Connect` ("connected", "connecting", "idle"), or one error
// text. Releases a held WireGuard session first, lifts a kill switch left in force by a dead
// tunnel, serves the configuration from the cache where it can, edits it, starts the service when
// needed, and for "wg" takes the backend's session lock with its heartbeat. The configuration and
// tokens are never logged.
CommandResult vpn_connect(AppHandle& app, const ConnectRequest& request);

// Gives a held WireGuard session back, then stops the tunnel: the state the service answers;
// service_unreachable when it does not answer, or the service's error when the block it put up
// could not be lifted.
CommandResult vpn_disconnect(AppHandle& app);

// The tunnel watch's record (tunnel_watch.hpp) after a poll of the service, as "tunnel:state"
// carries it. Never fails.
CommandResult vpn_status(AppHandle& app);

// The service's traffic counters (one `Stats` request to `state`'s service through `pipe`); none
// when it does not report them.
std::optional<TrafficReply> ask_tunnel_traffic(AppState& state, const PipeClientOptions& pipe);

// TrafficReply: zeros whenever the service does not report counters. Never fails.
CommandResult vpn_stats(AppHandle& app);

// The traffic row's figures as the background last read them (traffic_meter.hpp), without asking
// the service. Never fails.
CommandResult vpn_traffic(AppHandle& app);

}  // namespace velka::core
