// Argument lists of the Windows firewall; portable so that they are built and tested everywhere.
#include "velka/service/firewall.hpp"

#include <fmt/format.h>

#include "link_upkeep.hpp"

namespace velka::service {
namespace {

using Command = std::vector<std::string>;

constexpr std::string_view kRuleName = "name=VelkaVPN kill-switch";

Command policy_command(FirewallPolicy policy) {
    const char* setting = policy == FirewallPolicy::Blocked ? "blockinbound,blockoutbound"
                                                            : "blockinbound,allowoutbound";
    return {"advfirewall", "set", "allprofiles", "firewallpolicy", setting};
}

Command allow_out(std::string condition) {
    return {"advfirewall",          "firewall", "add",          "rule",
            std::string(kRuleName), "dir=out",  "action=allow", std::move(condition)};
}

// An address or a network and nothing else: a keyword such as "any" or "localsubnet" would open
// far more than the tunnel.
bool plain_address(std::string_view text) {
    return !text.empty() && text.find_first_not_of("0123456789abcdefABCDEF.:/") == text.npos &&
           text.find_first_of(".:") != text.npos;
}

}  // namespace

std::vector<Command> netsh_firewall_commands(FirewallPolicy policy, const NetshTunnel& tunnel) {
    const Command remove_ours = {"advfirewall", "firewall", "delete", "rule",
                                 std::string(kRuleName)};
    if (policy == FirewallPolicy::Open) return {policy_command(policy), remove_ours};

    std::vector<Command> out = {remove_ours};
    if (!tunnel.singbox_program.empty())
        out.push_back(allow_out(fmt::format("program={}", tunnel.singbox_program)));
    std::string addresses;
    for (const auto& a : tunnel.addresses)
        if (plain_address(a)) addresses += (addresses.empty() ? "" : ",") + a;
    if (!addresses.empty()) out.push_back(allow_out("localip=" + addresses));
    for (const auto& lease : kLeaseExchanges) {
        auto rule = allow_out("protocol=udp");
        rule.push_back(fmt::format("localport={}", lease.client_port));
        rule.push_back(fmt::format("remoteport={}", lease.server_port));
        out.push_back(std::move(rule));
    }
    // Windows' own core-networking rules let the answers in.
    for (const auto& message : kDiscoveryMessages)
        if (message.sent)
            out.push_back(allow_out(fmt::format("protocol=icmpv6:{},any", message.type)));
    out.push_back(policy_command(policy));
    return out;
}

}  // namespace velka::service
