/*
 * Fetches the cached configurations anew and stores them over the old entries: first one for each
 * vless service of the account, then the single wg entry if there is one. The second part runs
 * even when the subscription cannot be fetched. A fetch that yields no text leaves the older entry
 * in place, so a later connect can still use it.
 */
#include "velka/core/tunnel/config_refresh.hpp"

#include "velka/core/account/subscription.hpp"
#include "velka/core/app_state.hpp"
#include "velka/core/tunnel/config_cache.hpp"
#include "velka/core/tunnel/vpn_config.hpp"

namespace velka::core {
namespace {

// Null for a failed fetch and also for a busy answer, which carries no configuration.
std::string* config_text(VpnConfigResult& fetched) {
    return fetched ? std::get_if<std::string>(&*fetched) : nullptr;
}

}  // namespace

void refresh_config_cache(AppState& state) {
    if (auto account = fetch_subscription(state, std::nullopt, std::nullopt, true)) {
        for (const api::UserService& service : account->services) {
            if (service.category != "vless") continue;
            auto fetched = fetch_vpn_config(state, std::nullopt, "vless", service.user_service_id);
            if (std::string* text = config_text(fetched))
                cache_put_vless(service.user_service_id, std::move(*text));
        }
    }

    const auto entry = cache_get_wg_active();
    if (!entry) return;
    // An entry stored by a connect that named no server is renewed without one, as it was asked.
    std::optional<std::string_view> server;
    if (!entry->server_code.empty()) server = entry->server_code;
    auto fetched = fetch_vpn_config(state, server, entry->proto, entry->user_service_id);
    if (std::string* text = config_text(fetched))
        cache_put_wg_active(entry->proto, entry->user_service_id, entry->server_code,
                            std::move(*text));
}

}  // namespace velka::core
