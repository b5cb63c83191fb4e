#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace velka::service {

// What the machine's firewall should do about the tunnel.
enum class FirewallPolicy {
    Open,  // no block of ours: normal traffic
    // The kill switch: nothing leaves but loopback, the tunnel, sing-box's own traffic that
    // carries it, and what keeps the link itself alive (DHCP, IPv6 router and neighbour
    // discovery); only replies and that upkeep come in. It stands while a tunnel with the kill
    // switch runs, so that sing-box's death needs no reaction: its link goes with it.
    Blocked,
};

// Applies a policy to the machine's firewall. A policy that is not in place when this returns is
// an error with the reason (nftables unavailable, or refusing the transaction), which the caller
// reports; it is never taken for success.
class Firewall {
  public:
    virtual ~Firewall() = default;
    virtual std::expected<void, std::string> apply(FirewallPolicy policy) = 0;
    // Whether a block of ours stands now, e.g. one left by a service that was killed.
    virtual std::expected<bool, std::string> blocked() = 0;
};

// What a block lets through on Windows, whose firewall rules name neither a link nor a mark:
// sing-box by its program, and the tunnel by its own addresses (the tun inbound's).
struct NetshTunnel {
    std::string singbox_program;
    std::vector<std::string> addresses;  // "10.0.0.2" or "10.0.0.2/30"; anything else is left out
};

// The Windows "netsh advfirewall" argument lists (program name not included) that put a policy in
// place, in order: a block's exceptions go in before the outbound block, and go once it is lifted.
std::vector<std::vector<std::string>> netsh_firewall_commands(FirewallPolicy policy,
                                                              const NetshTunnel& tunnel);

// The nftables commands that put a policy in place on Linux: one table of our own, added whole
// for Blocked and deleted for Open, in one atomic transaction, so that putting the block up again
// never opens it for a moment.
std::string nft_firewall_rules(FirewallPolicy policy);

inline constexpr std::string_view kNftTable = "velka_vpn";

// The firewall of this machine, applied in-process through libnftables on one context that is
// opened here and kept: applying a policy then takes no new descriptor and starts no program.
// With `dry_run` (the service's test program only) each transaction is only written to the
// service log (and counts as applied; no block ever stands). `log` receives the service's log
// lines.
std::unique_ptr<Firewall> make_firewall(std::function<void(std::string_view)> log, bool dry_run);

}  // namespace velka::service
