#pragma once

// A sing-box configuration on its way to the service, edited by a connect: parsed at most once,
// written back at most once.
//
// Each edit behaves exactly as its text function in config_edits.hpp (which is this class used
// for one edit), so a chain of edits on one editor gives, byte for byte, what the chain of text
// functions gives: the input unchanged when no edit writes it back, otherwise the edited document
// as compact JSON with the keys of every object in ascending byte order. An edit that fails
// changes nothing. A text that is not JSON (or nests deeper than the JSON reader allows) is never
// changed; the edits then do nothing.

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velka::common::json {
class Value;
}

namespace velka::core {

struct BlocklistSources;
struct SplitRules;

// Host name of a VLESS server to the one address it is pinned to.
using DnsPins = std::map<std::string, std::string, std::less<>>;

class ConfigEditor {
  public:
    explicit ConfigEditor(std::string text);
    ConfigEditor(ConfigEditor&&) noexcept;
    ConfigEditor& operator=(ConfigEditor&&) noexcept;
    ~ConfigEditor();

    // The configuration as the edits left it.
    std::string text() &&;
    // Whether any edit has written the configuration back.
    bool written() const { return written_; }

    // The cached-lookup edit: "route"."final" and the "detour" of every DNS server tagged "vpn"
    // set to `server_code`. False, changing nothing, when the text is not JSON, no outbound is
    // tagged `server_code` or there is no "route" object.
    bool point_at_server(std::string_view server_code);

    // The pool its traffic goes to: the proxy outbound that "route"."final" names (the first
    // outbound without one), through each selector to its "default" (its first member without
    // one); its tag is the location's code. None when the way ends elsewhere: a WireGuard endpoint,
    // a "urltest" (sing-box picks as it runs), a "direct" outbound or a tag no outbound has.
    std::optional<std::string> pool_in_use();

    // Split-tunnel rules and block-list rule sets; errors "parse: {}", "no route section",
    // "rules not array". The rules' lists move into the configuration.
    std::expected<void, std::string> apply_split_rules(SplitRules rules,
                                                       const BlocklistSources& sources);
    // The tunnel inbounds' MTU capped to the smallest WireGuard endpoint MTU; the cap when an
    // inbound was changed.
    std::optional<std::uint64_t> cap_tun_mtu();
    // The user's MTU on every tunnel inbound, when a WireGuard endpoint exists.
    void apply_wg_mtu(std::uint32_t mtu);
    // The user's keepalive on every WireGuard peer (or endpoint without a peer list).
    void apply_wg_keepalive(std::uint32_t seconds);
    // Plain DNS server addresses reached through a proxy outbound switched to TCP.
    void rewrite_mobile_dns();
    // The host names of the pinnable VLESS outbounds, distinct, in order.
    std::vector<std::string> outbound_hosts();
    // Pinned addresses in place of host names and the local DNS server sent to the public
    // resolver; gives the log lines, in order.
    std::vector<std::string> apply_dns_pins(const DnsPins& pins);

  private:
    // The parsed document, parsed on first use; null when the text is not JSON.
    common::json::Value* document();
    void mark_written();

    std::string text_;
    std::unique_ptr<common::json::Value> doc_;
    bool parsed_ = false;
    bool written_ = false;
    std::string parse_error_;
};

}  // namespace velka::core
