// The connect command: its steps strictly one after another, a step that ends the call skipping
// the rest.

#include <fmt/format.h>

#include "velka/common/log_store.hpp"
#include "velka/core/app_handle.hpp"
#include "velka/core/app_state.hpp"
#include "velka/core/session_command.hpp"
#include "velka/core/shell/machine_description.hpp"
#include "velka/core/tunnel/blocklist.hpp"
#include "velka/core/tunnel/config_cache.hpp"
#include "velka/core/tunnel/config_edits.hpp"
#include "velka/core/tunnel/split_file.hpp"
#include "velka/core/tunnel/tunnel_control.hpp"
#include "velka/core/tunnel/tunnel_errors.hpp"
#include "velka/core/tunnel/tunnel_watch.hpp"
#include "velka/core/tunnel/vpn_config.hpp"
#include "velka/core/tunnel/wg_busy_event.hpp"
#include "velka/core/tunnel/wg_session.hpp"

namespace velka::core {
namespace {

using common::ConnState;
using common::Request;
using common::Response;
using Config = std::expected<ConfigEditor, CommandError>;

void log(std::string_view line) {
    common::write_log_line("app", line);
}

std::unexpected<CommandError> fail(CommandError error) {
    return std::unexpected(std::move(error));
}

void disconnect_quietly(const TunnelLinks& links) {
    (void)pipe_request_timeout({Request::Disconnect{}}, links.pipe);
}

// A kill switch left by a tunnel that died stays in force until the service is told to
// disconnect.
void clear_error_state(const TunnelLinks& links) {
    const auto status = pipe_request_timeout({Request::Status{}}, links.pipe);
    if (!status) return;
    const auto* state = std::get_if<Response::State>(&status->value);
    if (!state || state->state != ConnState::Error) return;
    disconnect_quietly(links);
    log("pre-connect: cleared error state (kill-switch unblock)");
}

void emit_busy(AppHandle& app, const api::WgBusy& busy) {
    emit_wg_busy(app, busy.holder_label, busy.holder_stale, busy.free_in_sec);
}

Config wireguard_config(AppHandle& app, const ConnectRequest& req) {
    auto cached = cache_get_wg_active();
    // Only the server is compared: an "awg" entry serves a "wg" connect to the same pool.
    if (wg_pool_match(cached, req.server_code) == WgPoolMatch::SamePool) {
        log("[cache] WG/AWG из кэша (тот же пул)");
        return ConfigEditor(std::move(cached->config));
    }
    auto fetched = fetch_vpn_config(app.state, req.server_code, req.prefer, req.user_service_id);
    if (!fetched) {
        if (!fetched.error().offline()) return fail(session_failure(fetched.error()));
        // Without the backend only the cached pool can be reached, and that is another one.
        if (!cached) return fail(session_failure(fetched.error()));
        log("wg: смена пула офлайн — блок");
        return fail(offline_pool_change_error());
    }
    if (const auto* busy = std::get_if<api::WgBusy>(&*fetched)) {
        disconnect_quietly(app.state.tunnel_links);
        emit_busy(app, *busy);
        log("wg: country change blocked (busy on another device)");
        return fail(wg_busy_error());
    }
    std::string& text = std::get<std::string>(*fetched);
    if (req.user_service_id)
        cache_put_wg_active(*req.prefer, *req.user_service_id, req.server_code.value_or(""), text);
    return ConfigEditor(std::move(text));
}

// A fetched VLESS configuration, cached as the backend sent it when a service is named.
Config take_vless(VpnConfigResult fetched, const ConnectRequest& req) {
    if (!fetched) return fail(session_failure(fetched.error()));
    if (std::holds_alternative<api::WgBusy>(*fetched)) return fail(wg_busy_error());
    std::string& text = std::get<std::string>(*fetched);
    if (req.user_service_id) cache_put_vless(*req.user_service_id, text);
    return ConfigEditor(std::move(text));
}

Config vless_config(AppHandle& app, const ConnectRequest& req) {
    if (req.user_service_id) {
        if (auto cached =
                ConfigCache::for_user().vless_editor(*req.user_service_id, req.server_code)) {
            log("[cache] config из кэша (мгновенно)");
            return std::move(*cached);
        }
    }
    auto fetch = [&] {
        return fetch_vpn_config(app.state, req.server_code, req.prefer, req.user_service_id);
    };
    auto fetched = fetch();
    if (fetched || !fetched.error().offline()) return take_vless(std::move(fetched), req);
    // Offline: the backend may be unreachable only through a tunnel that a dead sing-box left
    // blocked; with the service up and the tunnel down, try once more.
    if (auto up = start_service(app); !up) return fail(up.error());
    disconnect_quietly(app.state.tunnel_links);
    return take_vless(fetch(), req);
}

// The split rules (split.json, else the argument), and the block lists they need that are not on
// disk yet. Decoded once: the text can run to megabytes.
std::optional<SplitRules> prepare_split(AppHandle& app, const ConnectRequest& req) {
    const std::optional<std::string> file = read_split_config();
    const std::optional<std::string>& text = file ? file : req.split_json;
    if (!text) return std::nullopt;
    auto rules = decode_split_rules(*text);
    if (rules) refresh_missing_rule_sets(*rules, app.state.blocklist_downloads);
    return rules;
}

struct ConnectReply {
    std::string text;
    bool failed = false;
};

ConnectReply read_connect_reply(const Response& reply) {
    if (const auto* state = std::get_if<Response::State>(&reply.value)) {
        if (state->state == ConnState::Error)
            return {state->error.value_or("ошибка подключения"), true};
        return {std::string(common::conn_state_name(state->state))};
    }
    if (const auto* error = std::get_if<Response::Error>(&reply.value))
        return {error->message, true};
    return {"idle"};
}

// The service's failure as the user reads it (the service's texts keep their form on the pipe).
CommandError connect_failure(std::string_view service_text) {
    auto reading = read_service_error(service_text);
    return {reading.code, std::move(reading.message)};
}

// After a "wg" tunnel came up: the backend's session lock. True when another device holds it, in
// which case the new tunnel has been torn down.
bool wg_session_taken_elsewhere(AppHandle& app, const ConnectRequest& req) {
    auto token = api::session_token(app.state.api, app.state.session);
    if (!token) return false;
    const auto label = device_display_name();
    const auto acquired = api::api_wg_acquire(app.state.api, *token, req.user_service_id, label);
    if (const auto* got = std::get_if<api::WgAcquireResult::Acquired>(&acquired.value)) {
        hold_wg_lock(app, std::move(*token), got->user_service_id);
        return false;
    }
    const auto* busy = std::get_if<api::WgAcquireResult::Busy>(&acquired.value);
    if (!busy) return false;
    log("wg: busy — held by another device");
    emit_busy(app, busy->busy);
    disconnect_quietly(app.state.tunnel_links);
    log("wg: tearing down tunnel (busy on another device)");
    return true;
}

}  // namespace

std::expected<void, CommandError> start_service(AppHandle& app) {
    auto up = start_service_elevated(tunnel_service_control(app));
    // The watch learns why the service could not be started, for the page's notice of it.
    if (!up) app.tunnel.note_service_failure(up.error());
    return up;
}

CommandResult vpn_connect(AppHandle& app, const ConnectRequest& req) {
    log(fmt::format("connect requested: server={} prefer={}", log_optional(req.server_code),
                    log_optional(req.prefer)));
    release_wg_lock(app.state);
    const TunnelLinks& links = app.state.tunnel_links;
    clear_error_state(links);

    const bool wireguard = req.prefer == "wg" || req.prefer == "awg";
    auto config = wireguard ? wireguard_config(app, req) : vless_config(app, req);
    if (!config) return fail(std::move(config.error()));
    app.tunnel.recheck_singbox();
    // For the backend's choice, the tunnel's record names the location the configuration came for.
    std::optional<std::string> configured = config->pool_in_use();

    const auto settings =
        apply_connect_edits(*config, {.split_rules = prepare_split(app, req),
                                      .prefer = req.prefer,
                                      .resolver = wireguard ? nullptr : &tunnel_resolver(links),
                                      .log = log});
    if (!settings) return fail(settings.error());

    if (auto up = start_service(app); !up) return fail(up.error());
    app.tunnel.note_connect(req.prefer, req.server_code, settings->kill_switch,
                            std::move(configured));
    const auto sent = pipe_request_timeout(
        {Request::Connect{std::move(*config).text(), req.server_code, settings->kill_switch}},
        links.pipe);
    app.tunnel.poke();
    if (!sent) {
        log(fmt::format("connect failed (pipe): {}", sent.error()));
        return fail(service_unreachable_error(sent.error()));
    }
    ConnectReply reply = read_connect_reply(*sent);
    log(fmt::format(fmt::runtime(reply.failed ? "connect failed: {}" : "connect result: {}"),
                    reply.text));

    if (!reply.failed && reply.text == "connected" && req.prefer == "wg" &&
        wg_session_taken_elsewhere(app, req))
        return fail(wg_busy_error());
    if (reply.failed) return fail(connect_failure(reply.text));
    return reply_string(reply.text);
}

}  // namespace velka::core
