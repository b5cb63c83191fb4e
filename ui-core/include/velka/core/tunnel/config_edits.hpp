#pragma once

// The edits that turn the backend's sing-box configuration into the one the service runs, each a
// plain function of its text and inputs (see ConfigEditor for the rules they share), and the
// connect's chain of them.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velka/core/tunnel/blocklist.hpp"
#include "velka/core/tunnel/config_editor.hpp"
#include "velka/core/tunnel/settings_store.hpp"
#include "velka/core/tunnel/split_file.hpp"

namespace velka::common::json {
class Value;
}

namespace velka::platform {
class HostResolver;
}

namespace velka::core {

// Receives one line for the app log.
using LogLine = std::function<void(std::string_view)>;

// ---- split tunnelling ----

// Writes the user's rules, the block-list rule sets and the cache setting they need into the
// configuration. The input text unchanged for a mode other than "exclude", "include" and
// "antifilter", and for "exclude"/"include" without any entry. Errors: "parse: {}",
// "no route section", "rules not array".
std::expected<std::string, std::string> apply_split_rules(std::string text, const SplitRules& rules,
                                                          const BlocklistSources& sources);

// The next proxy outbound's tag from `cursor`, which moves past it and past every outbound it
// skips (types "dns", "block", "direct", "urltest", "selector", and outbounds without a tag
// text); none at the end.
std::optional<std::string> next_proxy_outbound_tag(std::span<const common::json::Value>& cursor);

// ---- MTU and keepalive ----

// The tunnel inbounds' MTU capped to the smallest WireGuard endpoint MTU; logs
// "mtu: tun capped to wg endpoint mtu {}" to the app log when it changes something.
std::string cap_tun_mtu(std::string text);
std::string apply_wg_mtu(std::string text, std::uint32_t mtu);
std::string apply_wg_keepalive(std::string text, std::uint32_t seconds);

// ---- DNS ----

std::string rewrite_mobile_dns(std::string text);
std::vector<std::string> collect_outbound_hosts(std::string text);
// The edited text and the log lines.
std::pair<std::string, std::vector<std::string>> apply_dns_pins(std::string text,
                                                                const DnsPins& pins);

// The host of a VLESS outbound whose "server" is a name (not an address) and whose transport is
// plain TCP; none for every other outbound.
std::optional<std::string> pinnable_host(const common::json::Value& outbound);

inline constexpr std::chrono::milliseconds kPinResolveTimeout{4000};

// The resolve step: each host in turn on port 443, at most 4 s each; the first IPv4 address of
// an answer, else its first address. A failure logs
// "[dns-pin] resolve failed: {host} — оставляем домен" and pins nothing.
DnsPins resolve_dns_pins(const std::vector<std::string>& hosts, platform::HostResolver& resolver,
                         const LogLine& log);

// ---- the connect's chain ----

// The rules of a split text; none when it does not decode.
std::optional<SplitRules> decode_split_rules(std::string_view text);

struct ConnectEditInputs {
    // The rules of the split text the connect chose (split.json, else its argument); none when
    // there is none or it does not decode.
    std::optional<SplitRules> split_rules{};
    // The connect's protocol preference.
    std::optional<std::string> prefer{};
    // Looks up the VLESS hosts to pin (not used for "wg" and "awg").
    platform::HostResolver* resolver = nullptr;
    // The app log.
    LogLine log{};
};

// The connect's edits in their order on one editor: split rules (an error of the edit is passed
// over; their lists move into the configuration), the MTU cap, the settings read from
// settings.json (user MTU and keepalive), the mobile DNS rewrite for "mobile", and DNS pinning
// unless the preference is "wg" or "awg". Gives the settings it read, whose kill switch the
// connect sends.
std::expected<Settings, std::string> apply_connect_edits(ConfigEditor& config,
                                                         ConnectEditInputs inputs);

}  // namespace velka::core
