// The commands that only ask the service about a running tunnel, or stop it.

#include "velka/common/json.hpp"
#include "velka/core/app_handle.hpp"
#include "velka/core/app_state.hpp"
#include "velka/core/tunnel/traffic_meter.hpp"
#include "velka/core/tunnel/tunnel_control.hpp"
#include "velka/core/tunnel/tunnel_errors.hpp"
#include "velka/core/tunnel/tunnel_watch.hpp"
#include "velka/core/tunnel/wg_session.hpp"

namespace velka::core {

using common::Request;
using common::Response;

CommandResult vpn_disconnect(AppHandle& app) {
    // The release request goes out before the service is told, and is waited for.
    release_wg_lock(app.state);
    const auto reply = pipe_request_timeout({Request::Disconnect{}}, app.state.tunnel_links.pipe);
    app.tunnel.poke();
    if (!reply) return std::unexpected(service_unreachable_error(reply.error()));
    if (const auto* state = std::get_if<Response::State>(&reply->value)) {
        // A block that could not be lifted: the page must say so.
        if (state->state == common::ConnState::Error && state->error) {
            auto reading = read_service_error(*state->error);
            return std::unexpected(CommandError{reading.code, std::move(reading.message)});
        }
        return reply_string(common::conn_state_name(state->state));
    }
    return reply_string("idle");
}

CommandResult vpn_status(AppHandle& app) {
    // A poll of its own, so the answer is fresh whether the background runs or not; a change it
    // finds is told as every change is.
    TunnelWatch& watch = app.tunnel;
    watch.tick();
    return watch.record_json();
}

std::optional<TrafficReply> ask_tunnel_traffic(AppState& state, const PipeClientOptions& pipe) {
    const auto reply = state.service_queries.request_timeout({Request::Stats{}}, pipe);
    if (!reply) return std::nullopt;
    const auto* stats = std::get_if<Response::Stats>(&reply->value);
    if (!stats) return std::nullopt;
    return TrafficReply{stats->rx_bytes, stats->tx_bytes};
}

CommandResult vpn_stats(AppHandle& app) {
    return common::json::encode(
        ask_tunnel_traffic(app.state, app.state.tunnel_links.pipe).value_or(TrafficReply{}));
}

CommandResult vpn_traffic(AppHandle& app) {
    return app.traffic.figures_json();
}

}  // namespace velka::core
