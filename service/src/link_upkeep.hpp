// What keeps the machine's own link alive while the kill switch blocks everything else: its
// address leases (DHCP) and IPv6's discovery of routers and neighbours. Shared by the firewall
// rules of each system.
#pragma once

#include <string_view>

namespace velka::service {

// A lease asked for from the client's port to the server's; the answers come back the other way.
struct LeaseExchange {
    int client_port;
    int server_port;
};
inline constexpr LeaseExchange kLeaseExchanges[] = {{68, 67}, {546, 547}};  // DHCPv4, DHCPv6

// ICMPv6 discovery messages: which the machine sends and which it must be able to receive.
struct DiscoveryMessage {
    int type;
    std::string_view nft_name;
    bool sent;
    bool received;
};
inline constexpr DiscoveryMessage kDiscoveryMessages[] = {
    {133, "nd-router-solicit", true, false},
    {134, "nd-router-advert", false, true},
    {135, "nd-neighbor-solicit", true, true},
    {136, "nd-neighbor-advert", true, true},
};

}  // namespace velka::service
