/*
 * Fetches the tunnel configuration from the backend and, on a change of pool, turns each outcome
 * into the command's reply. A fetch yields either the configuration text or word that another
 * device holds the lock. Text that describes a WireGuard tunnel also leaves a diagnostic line in
 * the log.
 */
#include "velka/core/tunnel/vpn_config.hpp"

#include <fmt/format.h>

#include <array>

#include "velka/common/json_writer.hpp"
#include "velka/common/log_store.hpp"
#include "velka/core/app_handle.hpp"
#include "velka/core/app_state.hpp"
#include "velka/core/session_command.hpp"
#include "velka/core/tunnel/config_cache.hpp"
#include "velka/core/tunnel/tunnel_errors.hpp"
#include "velka/core/tunnel/wg_busy_event.hpp"

namespace velka::core {
namespace {

// The AmneziaWG keys of the diagnostic, in the order the line lists them.
constexpr std::array<std::string_view, 16> kAwgKeys = {"jc", "jmin", "jmax", "s1", "s2", "s3",
                                                       "s4", "h1",   "h2",   "h3", "h4", "i1",
                                                       "i2", "i3",   "i4",   "i5"};

// A plain text search, not a JSON parse. The quotes keep s1 from matching "s10", but a value
// spelled like the key would match too.
bool contains_quoted(std::string_view text, std::string_view word) {
    const std::string needle = fmt::format("\"{}\"", word);
    return text.find(needle) != std::string_view::npos;
}

}  // namespace

// Gives None, or Some("de") for the value de, quoted and escaped as JSON.
std::string log_optional(std::optional<std::string_view> value) {
    if (!value) return "None";
    std::string out = "Some(";
    common::json::append_quoted(out, *value);
    out += ')';
    return out;
}

// Lists the names of the keys found, not their values. For server de and a config with jc and s1
// the line ends in server=Some("de"): AWG fields=[jc,s1] count=2.
std::optional<std::string> awg_diag_line(std::optional<std::string_view> server,
                                         std::string_view config) {
    if (!contains_quoted(config, "wireguard")) return std::nullopt;
    std::string fields;
    int count = 0;
    for (std::string_view key : kAwgKeys) {
        if (!contains_quoted(config, key)) continue;
        // Tests the count before raising it, so the first key gets no comma.
        if (count++ > 0) fields += ',';
        fields += key;
    }
    return fmt::format("[awg-diag] backend WG-config server={}: AWG fields=[{}] count={}",
                       log_optional(server), fields, count);
}

// The result is passed on untouched, errors and a busy lock included; only configuration text is
// examined for the log.
VpnConfigResult fetch_vpn_config(AppState& state, std::optional<std::string_view> server,
                                 std::optional<std::string_view> prefer,
                                 std::optional<std::int64_t> user_service_id) {
    const api::ApiClient client = state.api;
    auto result = api::call_authorized(client, state.session, [&](const std::string& token) {
        return api::api_vpn_config(client, token, server, prefer, user_service_id);
    });
    if (result) {
        if (const auto* text = std::get_if<std::string>(&*result)) {
            if (auto line = awg_diag_line(server, *text)) common::write_log_line("app", *line);
        }
    }
    return result;
}

CommandResult wg_change_pool(AppHandle& app, const std::string& server_code,
                             std::optional<std::int64_t> user_service_id) {
    auto fetched = fetch_vpn_config(app.state, server_code, "wg", user_service_id);
    if (!fetched) {
        // Being offline has its own error, as the pool cannot be changed without the backend;
        // other failures are read as session failures.
        if (!fetched.error().offline()) return std::unexpected(session_failure(fetched.error()));
        common::write_log_line("app", "wg: смена пула офлайн — блок");
        return std::unexpected(offline_pool_change_error());
    }
    if (const auto* busy = std::get_if<api::WgBusy>(&*fetched)) {
        // The event carries the holder's details to the page, while the command itself still
        // fails.
        emit_wg_busy(app, busy->holder_label, busy->holder_stale, busy->free_in_sec);
        common::write_log_line("app", "wg: pool change blocked (busy on another device)");
        return std::unexpected(wg_busy_error());
    }
    // The cache entry is filed under the service id, so without one nothing is stored and the
    // change still succeeds.
    if (user_service_id)
        cache_put_wg_active("wg", *user_service_id, server_code,
                            std::move(std::get<std::string>(*fetched)));
    common::write_log_line("app", "wg: pool change applied (peer moved)");
    return reply_null();
}

}  // namespace velka::core
