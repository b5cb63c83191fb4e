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
    Open,     // no block of ours: normal traffic
    Blocked,  // kill switch: nothing leaves but loopback, only replies come in
};

// Applies a policy to the machine's firewall. A policy that is not in place when this returns is
// an error with the reason (nftables unavailable, or refusing the transaction), which the caller
// reports; it is never taken for success.
class Firewall {
  public:
    virtual ~Firewall() = default;
    virtual std::expected<void, std::string> apply(FirewallPolicy policy) = 0;
};

// The Windows "netsh advfirewall" argument list of a policy (program name not included).
std::vector<std::string> netsh_firewall_arguments(FirewallPolicy policy);

// The nftables commands that put a policy in place on Linux: one table of our own, added whole
// for Blocked and deleted for Open, in one atomic transaction.
std::string nft_firewall_rules(FirewallPolicy policy);

inline constexpr std::string_view kNftTable = "velka_vpn";

// The firewall of this machine, applied in-process through libnftables on one context that is
// opened here and kept: applying a policy then takes no new descriptor and starts no program.
// With `dry_run` (the service's test program only) each transaction is only written to the
// service log (and counts as applied). `log` receives the service's log lines.
std::unique_ptr<Firewall> make_firewall(std::function<void(std::string_view)> log, bool dry_run);

}  // namespace velka::service
