#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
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

// What a look at the block found, against what the firewall put up.
enum class BlockState {
    Intact,   // as it was put up
    Changed,  // something in it was added, removed or altered (its flags included)
    Missing,  // no table of ours
};

// What a watch of the block's table heard while it waited.
struct FirewallNews {
    // Transactions of others that touched the table (a rule, a chain, a set or its elements, an
    // object, a flowtable, its flags or the table itself, deletions as a `flush ruleset` makes
    // them included): each is a change, however soon it was undone.
    int changes = 0;
    // Who made the last of them, as nftables names it ("nft (pid 1234)"); empty when unknown.
    std::string by;
    // What the table went through cannot be told from the news (some was lost, or this watch
    // cannot hear of changes): it is to be looked at.
    bool look = false;

    static FirewallNews asking_for_a_look() {
        FirewallNews news;
        news.look = true;
        return news;
    }
};

// News of changes to the block's table as they are made.
class FirewallWatch {
  public:
    virtual ~FirewallWatch() = default;
    // Waits up to `period` for news; empty news when none came. A watch that cannot hear of
    // changes asks for a look after each period.
    virtual FirewallNews wait(std::chrono::milliseconds period) = 0;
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
    // Whether the block stands as this firewall puts it up. Asked while a block should stand.
    // A firewall that cannot look (a stand-in) finds it intact.
    virtual std::expected<BlockState, std::string> check_block() { return BlockState::Intact; }
    // A watch of changes from now on, or none where this firewall cannot be watched.
    virtual std::unique_ptr<FirewallWatch> watch() { return nullptr; }
    // Puts the block up anew over a table that someone else changed, whatever they added to it.
    virtual std::expected<void, std::string> rebuild_block() {
        return apply(FirewallPolicy::Blocked);
    }
    // Whose packets with sing-box's mark a block lets out from the next time it is put up: any
    // socket's (none: sing-box runs as the served user, whose other programs share its uid) or
    // only those of sockets of `uid`, sing-box's own user, so that the packets of another program
    // that gets the mark (any process with CAP_NET_ADMIN can set it on anyone's packets, sing-box
    // too) stay blocked. True when that changes the block.
    virtual bool exempt_singbox_user(std::optional<std::uint32_t> uid) {
        (void)uid;
        return false;
    }
    // The mark of the run of sing-box whose traffic a block lets out from the next time it is put
    // up; none while no sing-box runs, when it lets out nothing of sing-box's. A socket that a run
    // marked keeps its mark wherever it is handed, after the run too: only that run's block
    // honours it. True when that changes the block.
    virtual bool exempt_singbox_run(std::optional<std::uint32_t> mark) {
        (void)mark;
        return false;
    }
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

// What a block lets out of sing-box's own traffic, as `Firewall::exempt_singbox_run` and
// `Firewall::exempt_singbox_user` set it: the packets with the mark of the run that goes on
// (none: nothing), from the sockets of `uid` alone where it runs as a user of its own.
struct SingboxExemption {
    std::optional<std::uint32_t> mark;
    std::optional<std::uint32_t> uid;
    bool operator==(const SingboxExemption&) const = default;
};

// The nftables commands that put a policy in place on Linux: one table of our own, flushed and
// filled for Blocked and deleted for Open, in one atomic transaction, so that putting the block
// up again never opens it for a moment. The table never takes the `owner` flag: it must outlive
// the service, which systemd may restart, and stand until the user lifts it.
std::string nft_firewall_rules(FirewallPolicy policy, const SingboxExemption& singbox = {});
// The block deleted and added again in one transaction, replacing whatever table of our name
// stands with all that anyone added to it (their chains, `dormant`): only to repair a table
// changed from outside, since its chains' hooks change over while the transaction runs.
std::string nft_rebuild_block_rules(const SingboxExemption& singbox = {});

inline constexpr std::string_view kNftTable = "velka_vpn";

// The firewall of this machine, applied in-process through libnftables on one context that is
// opened here and kept: applying a policy then takes no new descriptor and starts no program.
// With `dry_run` (the service's test program only) each transaction is only written to the
// service log (and counts as applied; no block ever stands, and nothing is watched). `log`
// receives the service's log lines.
//
// The block is checked against the table as nftables lists it when made from nothing: a dormant
// twin of it, made, listed and removed at the first `apply` of a block that lets a run of
// sing-box out (which the manager does before that sing-box starts; again at the next one when
// that failed). Not against the table as it stood after the block went up, which would pass a
// change made before or just after as the block. Without the twin's listing a look fails and says
// why. Changes are heard of from nftables' notifications as they are made, each transaction of
// another program that touches the table a change of its own; where they cannot be had, or the
// service's own transactions cannot be told from others', the block is looked at instead.
std::unique_ptr<Firewall> make_firewall(std::function<void(std::string_view)> log, bool dry_run);

}  // namespace velka::service
