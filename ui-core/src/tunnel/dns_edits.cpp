// DNS: the mobile rewrite of proxied plain servers to TCP, and pinning of the VLESS servers'
// host names to addresses resolved on this machine, with the local DNS server sent to a public
// resolver through the direct outbound.

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "json_edit.hpp"
#include "velka/core/tunnel/config_edits.hpp"
#include "velka/core/tunnel/ip_text.hpp"
#include "velka/platform/host_resolver.hpp"

namespace velka::core {

using namespace json_edit;

namespace {

constexpr std::string_view kPublicResolver = "tcp://77.88.8.8";

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    // tolower needs a value in the unsigned char range; a negative char from non-ASCII text would
    // be undefined behaviour.
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

}  // namespace

// outbound_hosts and apply_dns_pins both choose by this rule, so the hosts looked up are the ones
// rewritten. A vless outbound with server "a.example" and no transport, or transport type "tcp",
// qualifies; with type "ws" it does not. A server that is already an IP address is refused, so
// pinning twice changes no server again.
std::optional<std::string> pinnable_host(const Value& outbound) {
    if (!has_type(outbound, "vless")) return std::nullopt;
    const std::string* server = text_of(outbound.find("server"));
    if (!server || server->empty() || is_ip_text(*server)) return std::nullopt;
    // Other transports (WebSocket, gRPC...) may sit behind a CDN that needs the name.
    if (const std::string* transport = text_of(member(outbound.find("transport"), "type"));
        transport && *transport != "tcp")
        return std::nullopt;
    return *server;
}

void ConfigEditor::rewrite_mobile_dns() {
    Value::Array* servers = array_of(member(member(document(), "dns"), "servers"));
    if (!servers) return;
    for (Value& server : *servers) {
        if (!server.as_object()) continue;
        const std::string* address = text_of(server.find("address"));
        if (!address || address->empty()) continue;
        // Only ASCII letters lower-case to these ASCII words, so an ASCII comparison will do.
        const std::string lower = ascii_lower(*address);
        if (lower.find("://") != std::string::npos || lower == "dhcp" || lower == "fakeip" ||
            lower == "local")
            continue;
        const std::string* detour = text_of(server.find("detour"));
        if (!detour || detour->empty() || *detour == "direct") continue;
        server.set("address", Value(fmt::format("tcp://{}", *address)));
        mark_written();
    }
}

std::vector<std::string> ConfigEditor::outbound_hosts() {
    std::vector<std::string> hosts;
    const Value::Array* outbounds = array_of(member(document(), "outbounds"));
    if (!outbounds) return hosts;
    for (const Value& outbound : *outbounds) {
        auto host = pinnable_host(outbound);
        // A host used by several outbounds is listed once, at its first place, so it is resolved
        // once.
        if (host && std::ranges::find(hosts, *host) == hosts.end()) hosts.push_back(*host);
    }
    return hosts;
}

// An empty pins map still sends "local" DNS servers to the public resolver, since only the
// outbound loop looks at pins. Each server changed adds a line for the caller to log.
std::vector<std::string> ConfigEditor::apply_dns_pins(const DnsPins& pins) {
    std::vector<std::string> lines;
    Value* root = document();
    if (!root) return lines;
    if (Value::Array* outbounds = array_of(root->find("outbounds"))) {
        for (Value& outbound : *outbounds) {
            auto host = pinnable_host(outbound);
            if (!host) continue;
            auto pin = pins.find(*host);
            // A host that did not resolve has no pin, and its outbound keeps the name.
            if (pin == pins.end()) continue;
            // The TLS name stays the host's when the server becomes an address.
            if (Value* tls = outbound.find("tls"); tls && tls->as_object()) {
                const std::string* name = text_of(tls->find("server_name"));
                // A server_name that is already set may differ from the host, so only a missing or
                // empty one is filled in.
                if (!name || name->empty()) tls->set("server_name", Value(*host));
            }
            outbound.set("server", Value(pin->second));
            lines.push_back(fmt::format("[dns-pin] {} → {}", *host, pin->second));
        }
        // The first direct outbound carries the DNS queries; if there is none, or it has no tag to
        // name in detour, the local servers stay as they are.
        auto direct =
            std::ranges::find_if(*outbounds, [](const Value& o) { return has_type(o, "direct"); });
        const std::string* direct_tag =
            direct == outbounds->end() ? nullptr : text_of(direct->find("tag"));
        Value::Array* servers = array_of(member(member(root, "dns"), "servers"));
        if (direct_tag && servers) {
            const std::string tag = *direct_tag;
            for (Value& server : *servers) {
                const std::string* address = text_of(server.find("address"));
                if (!address || *address != "local") continue;
                server.set("address", Value(kPublicResolver));
                server.set("detour", Value(tag));
                lines.push_back(fmt::format("[dns-pin] dns local → {} (direct)", kPublicResolver));
            }
        }
    }
    // Written back whenever the text is JSON, changed or not.
    mark_written();
    return lines;
}

// Text with nothing to rewrite, or that is not JSON, comes back unchanged.
std::string rewrite_mobile_dns(std::string text) {
    ConfigEditor editor(std::move(text));
    editor.rewrite_mobile_dns();
    return std::move(editor).text();
}

std::vector<std::string> collect_outbound_hosts(std::string text) {
    return ConfigEditor(std::move(text)).outbound_hosts();
}

std::pair<std::string, std::vector<std::string>> apply_dns_pins(std::string text,
                                                                const DnsPins& pins) {
    ConfigEditor editor(std::move(text));
    // The lines are taken first because text() uses up the editor. Text that parses comes back
    // newly serialized with its keys in ascending order, even when no pin applied.
    auto lines = editor.apply_dns_pins(pins);
    return {std::move(editor).text(), std::move(lines)};
}

DnsPins resolve_dns_pins(const std::vector<std::string>& hosts, platform::HostResolver& resolver,
                         const LogLine& log) {
    DnsPins pins;
    for (const std::string& host : hosts) {
        auto found = resolver.resolve(host, 443, kPinResolveTimeout);
        if (!found) {
            log(fmt::format("[dns-pin] resolve failed: {} — оставляем домен", host));
            continue;
        }
        // IPv4 is preferred wherever it stands in the list: for an IPv6 address followed by an
        // IPv4 one, the IPv4 one is pinned. Without any IPv4 the first address is taken, and an
        // empty list gives no pin.
        auto v4 = std::ranges::find(*found, platform::IpAddress::Family::V4,
                                    &platform::IpAddress::family);
        if (v4 != found->end()) {
            pins.insert_or_assign(host, v4->text);
        } else if (!found->empty()) {
            pins.insert_or_assign(host, found->front().text);
        }
    }
    return pins;
}

}  // namespace velka::core
