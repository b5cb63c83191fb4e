// What the kill switch does with nftables' netlink itself, where libnftables would be too slow or
// cannot: hear of each change to its table as it is made, from the notifications nftables sends
// of every committed transaction (so a change undone at once is still one), and seal the table in
// one short transaction of a few hundred bytes.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velka/platform/unique_fd.hpp"
#include "velka/service/firewall.hpp"

namespace velka::service {

// The inodes of this process's netfilter sockets, for `new_netfilter_socket`.
std::vector<std::uint64_t> netfilter_sockets();
// A netfilter socket of this process that is not among `before`, or -1 when there is not exactly
// one. Where libnftables, which does not name its socket, has just made its context, that is its
// socket.
int new_netfilter_socket(const std::vector<std::uint64_t>& before);
// The netlink port of a netfilter socket that is bound now (bound here when it was not yet, as
// its first message would bind it), or nothing when `fd` is none such.
std::optional<std::uint32_t> netfilter_socket_port(int fd);

// A watch of the table `table` of the family `family` (an NFPROTO_ value) from now on. Each
// transaction that touches it is a change unless its messages carry one of `own_ports`, the
// netlink ports of the service's own transactions; without them (none: unknown) every such
// transaction asks for a look instead. What is not the kernel's own (a program with CAP_NET_ADMIN
// may send to the group) is no news. The error says why nothing can be heard.
std::expected<std::unique_ptr<FirewallWatch>, std::string> watch_table_news(
    std::string_view table, std::uint8_t family,
    std::optional<std::vector<std::uint32_t>> own_ports);

// Seals a table of the inet family: in one transaction, the table awake and a base chain on the
// output hook (filter, priority 0) whose policy drops, made when missing. Whatever else stands,
// nothing then leaves that the chain's rules do not let out, and a table made anew lets nothing
// out: the moment after a deletion ends as soon as the kernel has the chain, long before
// libnftables could have put the whole block up again.
class NftSeal {
  public:
    // A socket of its own, opened now and kept.
    static std::expected<NftSeal, std::string> open();
    // The netlink port its transactions carry.
    std::uint32_t port() const { return port_; }
    std::expected<void, std::string> seal(std::string_view table, std::string_view chain);

  private:
    NftSeal(platform::UniqueFd fd, std::uint32_t port) : fd_(std::move(fd)), port_(port) {}
    platform::UniqueFd fd_;
    std::uint32_t port_;
    std::uint32_t sequence_ = 0;
};

}  // namespace velka::service
