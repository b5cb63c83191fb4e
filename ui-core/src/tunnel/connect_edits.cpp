// The connect's edits in their fixed order, on one editor: the configuration is parsed once and
// written once however many edits run.

#include "velka/common/json.hpp"
#include "velka/core/tunnel/blocklist.hpp"
#include "velka/core/tunnel/config_edits.hpp"
#include "velka/core/tunnel/settings_store.hpp"

namespace velka::core {

std::optional<SplitRules> decode_split_rules(std::string_view text) {
    auto rules = common::json::decode<SplitRules>(text);
    if (!rules) return std::nullopt;
    return std::move(*rules);
}

std::expected<Settings, std::string> apply_connect_edits(ConfigEditor& config,
                                                         ConnectEditInputs inputs) {
    const auto log = [&](std::string_view line) {
        if (inputs.log) inputs.log(line);
    };
    if (inputs.split_rules)
        (void)config.apply_split_rules(std::move(*inputs.split_rules), load_blocklist_sources());
    if (auto cap = config.cap_tun_mtu())
        log("mtu: tun capped to wg endpoint mtu " + std::to_string(*cap));
    // Settings that cannot be read stop the connect: running with the defaults would drop the
    // user's kill switch without a word.
    auto loaded = load_settings();
    if (!loaded) return std::unexpected(std::move(loaded.error()));
    const Settings& settings = *loaded;
    if (settings.wg_mtu) config.apply_wg_mtu(*settings.wg_mtu);
    if (settings.wg_keepalive) config.apply_wg_keepalive(*settings.wg_keepalive);
    if (inputs.prefer == "mobile") config.rewrite_mobile_dns();
    if (inputs.prefer != "wg" && inputs.prefer != "awg") {
        DnsPins pins;
        if (inputs.resolver)
            pins = resolve_dns_pins(config.outbound_hosts(), *inputs.resolver, log);
        for (const std::string& line : config.apply_dns_pins(pins)) log(line);
    }
    return settings;
}

}  // namespace velka::core
