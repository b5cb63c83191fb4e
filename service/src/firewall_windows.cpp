// Argument lists of the Windows firewall; portable so that they are built and tested everywhere.
#include "velka/service/firewall.hpp"

namespace velka::service {

std::vector<std::string> netsh_firewall_arguments(FirewallPolicy policy) {
    const char* setting = policy == FirewallPolicy::Blocked ? "blockinbound,blockoutbound"
                                                            : "blockinbound,allowoutbound";
    return {"advfirewall", "set", "allprofiles", "firewallpolicy", setting};
}

}  // namespace velka::service
