#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "velka/platform/process.hpp"

namespace velka::service {

// What the machine's firewall should do about the tunnel.
enum class FirewallPolicy {
    Open,     // no block of ours: normal traffic
    Blocked,  // kill switch: nothing leaves but loopback, only replies come in
};

// Applies a policy to the machine's firewall. Failures are logged by the implementation and
// never reported: a missing firewall tool must not stop a disconnect.
class Firewall {
  public:
    virtual ~Firewall() = default;
    virtual void apply(FirewallPolicy policy) = 0;
};

// The Windows "netsh advfirewall" argument list of a policy (program name not included).
std::vector<std::string> netsh_firewall_arguments(FirewallPolicy policy);

// The nft invocations (program name first) that put a policy in place on Linux: one table of
// our own, added whole for Blocked and deleted for Open. Each is one atomic nft transaction.
std::vector<std::vector<std::string>> nft_firewall_commands(FirewallPolicy policy);

inline constexpr std::string_view kNftTable = "velka_vpn";

// The firewall of this machine, run through `runner`; with VELKA_FIREWALL=dry-run each command
// is only written to the service log. `log` receives the service's log lines.
std::unique_ptr<Firewall> make_firewall(platform::ProcessRunner& runner,
                                        std::function<void(std::string_view)> log);

}  // namespace velka::service
