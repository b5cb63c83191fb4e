#include "velka/service/firewall.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nf_tables.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netlink.h>
#include <linux/seccomp.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <thread>

#include "velka/service/singbox_config.hpp"

using velka::service::FirewallPolicy;

namespace {

// The mark of a run of sing-box, as the manager gives one.
constexpr std::uint32_t kRunMark = velka::service::kSingboxMarkTag | 0x1234;

// The Windows lists: the exceptions go in before the outbound block and go with it; an address
// that is no plain address (a netsh keyword would open far more) is left out.
TEST(Firewall, NetshCommandsPerPolicy) {
    using V = std::vector<std::vector<std::string>>;
    const auto allow = [](std::vector<std::string> condition) {
        std::vector<std::string> rule = {
            "advfirewall", "firewall",    "add", "rule", "name=VelkaVPN kill-switch",
            "dir=out",     "action=allow"};
        rule.insert(rule.end(), condition.begin(), condition.end());
        return rule;
    };
    const std::vector<std::string> remove_ours = {"advfirewall", "firewall", "delete", "rule",
                                                  "name=VelkaVPN kill-switch"};
    const std::vector<std::string> upkeep_and_block[] = {
        allow({"protocol=udp", "localport=68", "remoteport=67"}),
        allow({"protocol=udp", "localport=546", "remoteport=547"}),
        allow({"protocol=icmpv6:133,any"}),
        allow({"protocol=icmpv6:135,any"}),
        allow({"protocol=icmpv6:136,any"}),
        {"advfirewall", "set", "allprofiles", "firewallpolicy", "blockinbound,blockoutbound"},
    };
    const auto blocked = [&](V first) {
        first.insert(first.begin(), remove_ours);
        first.insert(first.end(), std::begin(upkeep_and_block), std::end(upkeep_and_block));
        return first;
    };
    struct Case {
        const char* name;
        FirewallPolicy policy;
        velka::service::NetshTunnel tunnel;
        V commands;
    };
    const Case cases[] = {
        {"open",
         FirewallPolicy::Open,
         {"C:\\VelkaVPN\\sing-box.exe", {"172.19.0.1/30"}},
         {{"advfirewall", "set", "allprofiles", "firewallpolicy", "blockinbound,allowoutbound"},
          remove_ours}},
        {"blocked, sing-box and the tunnel's addresses",
         FirewallPolicy::Blocked,
         {"C:\\VelkaVPN\\sing-box.exe",
          {"172.19.0.1/30", "any", "fdfe:dcba::1", "localsubnet", ""}},
         blocked({allow({"program=C:\\VelkaVPN\\sing-box.exe"}),
                  allow({"localip=172.19.0.1/30,fdfe:dcba::1"})})},
        {"blocked, nothing known of the tunnel", FirewallPolicy::Blocked, {}, blocked({})},
    };
    for (const auto& c : cases)
        EXPECT_EQ(velka::service::netsh_firewall_commands(c.policy, c.tunnel), c.commands)
            << c.name;
}

struct Logged {
    std::vector<std::string> lines;
    std::function<void(std::string_view)> sink() {
        return [this](std::string_view l) { lines.emplace_back(l); };
    }
};

TEST(Firewall, DryRunOnlyLogs) {
    Logged log;
    auto firewall = velka::service::make_firewall(log.sink(), true);
    EXPECT_TRUE(firewall->apply(FirewallPolicy::Open));
    EXPECT_EQ(firewall->blocked(), false);
    ASSERT_EQ(log.lines.size(), 2u);
    EXPECT_EQ(log.lines[0],
              "firewall (dry-run): nft add table inet velka_vpn ; delete table inet velka_vpn");
    EXPECT_EQ(log.lines[1], "firewall (dry-run): nft list tables inet");
}

// Runs `body` in a child process in a fresh network namespace and returns its exit code: the
// firewall of the machine that runs the tests is never touched.
int in_private_netns(const std::function<int()>& body) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::unshare(CLONE_NEWNET) != 0) ::_exit(90);
        const int code = body();
        std::fflush(nullptr);
        ::_exit(code);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 99;
}

int shell(const std::string& script) {
    const int status = std::system(script.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : 99;
}

std::unique_ptr<velka::service::Firewall> real_firewall() {
    return velka::service::make_firewall([](std::string_view) {}, false);
}

// Whether `applied` is the outcome `expected` names: "" for success, else the error text.
bool outcome_is(const std::expected<void, std::string>& applied, const std::string& expected) {
    const std::string got = applied ? "" : applied.error();
    if (got != expected)
        std::fprintf(stderr, "got \"%s\", expected \"%s\"\n", got.c_str(), expected.c_str());
    return got == expected;
}

bool outcome_is(const std::expected<bool, std::string>& found, bool expected) {
    if (found && *found == expected) return true;
    std::fprintf(stderr, "blocked(): got %s, expected %d\n",
                 found ? (*found ? "true" : "false") : found.error().c_str(), expected);
    return false;
}

class RealFirewall : public ::testing::Test {
  protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace and nftables";
        if (::access("/usr/sbin/nft", X_OK) != 0) GTEST_SKIP() << "nft is not installed";
        if (in_private_netns([] { return shell(kMakeLink + " 2>/dev/null"); }) != 0)
            GTEST_SKIP() << "no tun link or nftables in a private network namespace here";
    }

    // An uplink (a veth pair, so that it has a carrier and multicast routes) with a neighbour,
    // and a link with the tunnel's name.
    static inline const std::string kMakeLink =
        "ip link add velka0 type veth peer name velka1 && ip link set velka1 up && "
        "ip addr add 10.99.0.1/24 dev velka0 && "
        "ip addr add fd99::1/64 dev velka0 nodad && ip link set velka0 up && "
        "ip tuntap add VelkaVPN mode tun && ip addr add 10.98.0.1/24 dev VelkaVPN && "
        "ip link set VelkaVPN up && ip link set lo up && nft list tables >/dev/null";
};

// One datagram; false when the firewall refused it (a drop on the way out fails the send).
bool send_udp(const char* to, int port, int from_port = 0, unsigned mark = 0) {
    const bool v6 = std::strchr(to, ':') != nullptr;
    const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_storage local{}, remote{};
    socklen_t length = 0;
    if (v6) {
        auto* l = reinterpret_cast<sockaddr_in6*>(&local);
        auto* r = reinterpret_cast<sockaddr_in6*>(&remote);
        l->sin6_family = r->sin6_family = AF_INET6;
        l->sin6_port = htons(static_cast<uint16_t>(from_port));
        r->sin6_port = htons(static_cast<uint16_t>(port));
        ::inet_pton(AF_INET6, to, &r->sin6_addr);
        length = sizeof(sockaddr_in6);
    } else {
        auto* l = reinterpret_cast<sockaddr_in*>(&local);
        auto* r = reinterpret_cast<sockaddr_in*>(&remote);
        l->sin_family = r->sin_family = AF_INET;
        l->sin_port = htons(static_cast<uint16_t>(from_port));
        r->sin_port = htons(static_cast<uint16_t>(port));
        ::inet_pton(AF_INET, to, &r->sin_addr);
        length = sizeof(sockaddr_in);
    }
    bool sent = (from_port == 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&local), length) == 0) &&
                (mark == 0 || ::setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark) == 0);
    sent = sent && ::sendto(fd, "x", 1, 0, reinterpret_cast<sockaddr*>(&remote), length) == 1;
    ::close(fd);
    return sent;
}

// One ICMPv6 message of `type` on the uplink (the system fills in the checksum).
bool send_icmpv6(const char* to, unsigned char type) {
    const int fd = ::socket(AF_INET6, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMPV6);
    if (fd < 0) return false;
    const int hops = 255;  // as discovery messages must carry
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, &hops, sizeof hops);
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_UNICAST_HOPS, &hops, sizeof hops);
    sockaddr_in6 remote{};
    remote.sin6_family = AF_INET6;
    remote.sin6_scope_id = ::if_nametoindex("velka0");
    ::inet_pton(AF_INET6, to, &remote.sin6_addr);
    unsigned char message[24] = {type};  // a solicitation's target follows its 8-byte head
    ::inet_pton(AF_INET6, "fd99::2", message + 8);
    const bool sent = ::sendto(fd, message, sizeof message, 0, reinterpret_cast<sockaddr*>(&remote),
                               sizeof remote) == static_cast<ssize_t>(sizeof message);
    ::close(fd);
    return sent;
}

// The real kill switch: what leaves while it stands (loopback, the tunnel's link, the marked
// traffic of the run of sing-box that goes on, what keeps the link alive) and what it refuses, and
// that all of it leaves again once it is lifted.
TEST_F(RealFirewall, BlocksAllButTheTunnelAndLifts) {
    struct Case {
        const char* name;
        std::function<bool()> send;
        bool leaves_while_blocked;
        bool only_while_the_run_goes_on = false;
    };
    const std::vector<Case> cases = {
        {"a neighbour on the uplink", [] { return send_udp("10.99.0.2", 9); }, false},
        {"the same, IPv6", [] { return send_udp("fd99::2", 9); }, false},
        {"an echo request, IPv6", [] { return send_icmpv6("fd99::2", 128); }, false},
        {"through the tunnel's link", [] { return send_udp("10.98.0.2", 9); }, true},
        {"loopback", [] { return send_udp("127.0.0.1", 9); }, true},
        {"marked as sing-box's run", [] { return send_udp("10.99.0.2", 9, 0, kRunMark); }, true,
         true},
        {"marked as another run's", [] { return send_udp("10.99.0.2", 9, 0, kRunMark + 1); },
         false},
        {"another mark", [] { return send_udp("10.99.0.2", 9, 0, 0x1); }, false},
        {"a DHCP request", [] { return send_udp("10.99.0.2", 67, 68); }, true},
        {"to the DHCP port from another", [] { return send_udp("10.99.0.2", 67, 1068); }, false},
        {"a DHCPv6 request", [] { return send_udp("fd99::2", 547, 546); }, true},
        {"a neighbour solicitation", [] { return send_icmpv6("ff02::1:ff00:2", 135); }, true},
        {"a router solicitation", [] { return send_icmpv6("ff02::2", 133); }, true},
    };
    const int failed_step = in_private_netns([&] {
        if (shell(kMakeLink) != 0) return 9;
        auto firewall = real_firewall();
        int failures = 0;
        bool run = true;  // the run of sing-box whose mark the block lets out goes on
        const auto each_leaves = [&](const char* phase, bool blocked) {
            for (const auto& c : cases) {
                const bool expected =
                    !blocked || (c.leaves_while_blocked && (run || !c.only_while_the_run_goes_on));
                if (c.send() == expected) continue;
                std::fprintf(stderr, "%s: %s %s\n", phase, c.name,
                             expected ? "was refused" : "left");
                ++failures;
            }
        };
        // The links are usable once every send leaves (on a loaded machine, a moment after
        // they are up).
        for (int tries = 0; tries < 1000; ++tries) {
            if (std::all_of(cases.begin(), cases.end(), [](const Case& c) { return c.send(); }))
                break;
            ::usleep(10'000);
        }
        each_leaves("before the block", false);
        if (!outcome_is(firewall->blocked(), false)) return 10;
        if (!firewall->exempt_singbox_run(kRunMark)) return 10;
        if (!outcome_is(firewall->apply(FirewallPolicy::Blocked), "")) return 11;
        if (!outcome_is(firewall->blocked(), true)) return 12;
        each_leaves("while blocked", true);
        // Put up again, as after sing-box's death: it stands throughout, and lets nothing of the
        // run that ended out.
        run = false;
        if (!firewall->exempt_singbox_run(std::nullopt)) return 13;
        if (!outcome_is(firewall->apply(FirewallPolicy::Blocked), "")) return 13;
        each_leaves("blocked again, the run ended", true);
        if (!outcome_is(firewall->apply(FirewallPolicy::Open), "")) return 14;
        if (!outcome_is(firewall->blocked(), false)) return 15;
        each_leaves("after the lift", false);
        if (!outcome_is(firewall->apply(FirewallPolicy::Open), "")) return 16;
        return failures == 0 ? 0 : 17;
    });
    EXPECT_EQ(failed_step, 0)
        << "9: no links, 10/12/15: blocked() wrong before/after block/after lift, 11: apply, "
           "13: apply again, 14: lift, 16: lift twice, 17: a send went the wrong way (above)";
}

// Where sing-box runs as a user of its own, a block lets out the marked packets of that user's
// sockets only: another program whose packets get the mark (here through a table that marks every
// packet, as sing-box itself could with its CAP_NET_ADMIN) stays blocked. Where sing-box runs as
// the served user, the mark alone lets a packet out, whoever set it.
TEST_F(RealFirewall, AMarkedPacketLeavesOnlyFromSingboxsOwnUser) {
    constexpr unsigned kSingboxUser = 1'999'000'101;
    constexpr unsigned kOtherUser = 1'999'000'102;
    // One datagram to the uplink's neighbour, sent as `uid`.
    const auto leaves_as = [](unsigned uid) {
        const pid_t child = ::fork();
        if (child == 0)
            ::_exit(::setresgid(uid, uid, uid) == 0 && ::setresuid(uid, uid, uid) == 0 &&
                            send_udp("10.99.0.2", 9)
                        ? 0
                        : 1);
        int status = 0;
        ::waitpid(child, &status, 0);
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    };
    struct Case {
        const char* name;
        unsigned uid;
        bool leaves_with_its_own_user, leaves_as_the_served_user;
    };
    const Case cases[] = {
        {"sing-box's own user", kSingboxUser, true, true},
        {"another user", kOtherUser, false, true},
        {"root", 0, false, true},
    };
    const int failed_step = in_private_netns([&] {
        if (shell(kMakeLink) != 0) return 9;
        if (shell("nft 'add table inet marker ; add chain inet marker out { type route hook "
                  "output priority mangle ; } ; add rule inet marker out meta mark set " +
                  fmt::format("{:#x}", kRunMark) + "'") != 0)
            return 10;
        for (int tries = 0; tries < 1000 && !send_udp("10.99.0.2", 9); ++tries) ::usleep(10'000);
        auto firewall = real_firewall();
        if (!firewall->exempt_singbox_run(kRunMark)) return 10;
        int failures = 0;
        for (const bool own : {true, false}) {
            if (firewall->exempt_singbox_user(own ? std::optional(kSingboxUser) : std::nullopt) !=
                true)
                return 11;
            if (!outcome_is(firewall->apply(FirewallPolicy::Blocked), "")) return 12;
            if (firewall->check_block() != velka::service::BlockState::Intact) return 13;
            for (const auto& c : cases) {
                const bool expected =
                    own ? c.leaves_with_its_own_user : c.leaves_as_the_served_user;
                if (leaves_as(c.uid) == expected) continue;
                std::fprintf(stderr, "%s: %s's marked packet %s\n",
                             own ? "sing-box's own user" : "the served user", c.name,
                             expected ? "was refused" : "left");
                ++failures;
            }
        }
        return failures == 0 ? 0 : 14;
    });
    EXPECT_EQ(failed_step, 0) << "9: no links, 10: no marking table, 11: the exemption did not "
                                 "change, 12: apply, 13: the block looks changed, 14: a packet "
                                 "went the wrong way (above)";
}

// A network namespace of a thread's own beside this one, joined by a veth pair (g1 there, g0
// here): a container or virtual machine whose traffic this namespace forwards.
class Guest {
  public:
    Guest() {
        std::thread([this] {
            if (::unshare(CLONE_NEWNET) == 0)
                ns_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        }).join();
    }
    ~Guest() {
        if (ns_ >= 0) ::close(ns_);
    }
    // Runs `body` on a thread in the guest's namespace; what it returns.
    template <class F>
    auto run(F body) {
        decltype(body()) out{};
        std::thread([&] {
            if (ns_ >= 0 && ::setns(ns_, CLONE_NEWNET) == 0) out = body();
        }).join();
        return out;
    }
    // The link, addresses and routes; the host side is `host_pid`'s namespace.
    bool wire(pid_t host_pid) {
        return ns_ >= 0 && run([host_pid] {
                   return shell(fmt::format(
                              "ip link add g1 type veth peer name g0 netns {} && "
                              "ip link set lo up && ip link set g1 up && "
                              "ip addr add 10.97.0.2/24 dev g1 && ip addr add fd97::2/64 dev g1 "
                              "nodad && ip route add default via 10.97.0.1 && "
                              "ip -6 route add default via fd97::1",
                              host_pid)) == 0;
               }) &&
               shell(
                   "ip addr add 10.97.0.1/24 dev g0 && ip addr add fd97::1/64 dev g0 nodad && "
                   "ip link set g0 up && echo 1 > /proc/sys/net/ipv4/ip_forward && "
                   "echo 1 > /proc/sys/net/ipv6/conf/all/forwarding") == 0;
    }

  private:
    int ns_ = -1;
};

// A counter of a table of the test's own; -1 when it cannot be read.
long long probe_counter(const std::string& name) {
    FILE* out = ::popen(("nft list counter inet probe " + name + " 2>/dev/null").c_str(), "r");
    if (!out) return -1;
    std::string text;
    char buf[512];
    while (std::fgets(buf, sizeof buf, out)) text += buf;
    ::pclose(out);
    const auto at = text.find("packets ");
    return at == std::string::npos ? -1 : std::atoll(text.c_str() + at + 8);
}

// Forwarded traffic is held as the machine's own: while the block stands, what a guest sends
// leaves through the tunnel's link only, and after the lift it leaves by the uplink again.
// Counted in the forward hook by a table of the test's own, before the kill switch's chain
// ("reached") and after it ("left", by the link it goes out on).
TEST_F(RealFirewall, ForwardedTrafficLeavesThroughTheTunnelOnly) {
    struct Case {
        const char* name;
        const char* to;
        const char* family;
        const char* link;  // where it leaves
        bool leaves_while_blocked;
    };
    const Case cases[] = {
        {"a guest's datagram to the uplink's neighbour", "10.99.0.2", "ip", "velka0", false},
        {"the same, IPv6", "fd99::2", "ip6", "velka0", false},
        // Last: once it has left, the forward hook has long been done with those before it.
        {"a guest's datagram through the tunnel", "10.98.0.2", "ip", "VelkaVPN", true},
    };
    const int failed_step = in_private_netns([&] {
        if (shell(kMakeLink) != 0) return 9;
        Guest guest;
        if (!guest.wire(::getpid())) return 10;
        std::string probe =
            "add table inet probe ; "
            "add chain inet probe reached { type filter hook forward priority -10 ; } ; "
            "add chain inet probe left { type filter hook forward priority 10 ; } ; ";
        for (size_t i = 0; i < std::size(cases); ++i) {
            const auto& c = cases[i];
            probe += fmt::format(
                "add counter inet probe r{0} ; add counter inet probe l{0} ; "
                "add rule inet probe reached {1} daddr {2} counter name r{0} ; "
                "add rule inet probe left oifname \"{3}\" {1} daddr {2} counter name l{0} ; ",
                i, c.family, c.to, c.link);
        }
        if (shell("nft '" + probe + "'") != 0) return 11;
        auto firewall = real_firewall();
        int failures = 0;
        // Waits (bounded) until `counter` passes `from`.
        const auto passes = [](const std::string& counter, long long from) {
            for (int tries = 0; tries < 3000; ++tries, ::usleep(10'000))
                if (probe_counter(counter) > from) return true;
            return false;
        };
        for (const bool blocked : {true, false}) {
            if (!outcome_is(
                    firewall->apply(blocked ? FirewallPolicy::Blocked : FirewallPolicy::Open), ""))
                return 12;
            std::vector<long long> reached, left;
            for (size_t i = 0; i < std::size(cases); ++i) {
                reached.push_back(probe_counter(fmt::format("r{}", i)));
                left.push_back(probe_counter(fmt::format("l{}", i)));
                guest.run([&] { return send_udp(cases[i].to, 9); });
            }
            const char* phase = blocked ? "while blocked" : "after the lift";
            for (size_t i = 0; i < std::size(cases); ++i) {
                const auto& c = cases[i];
                if (!passes(fmt::format("r{}", i), reached[i])) {
                    std::fprintf(stderr, "%s: %s never reached the forward hook\n", phase, c.name);
                    ++failures;
                } else if ((!blocked || c.leaves_while_blocked) &&
                           !passes(fmt::format("l{}", i), left[i])) {
                    std::fprintf(stderr, "%s: %s did not leave by %s\n", phase, c.name, c.link);
                    ++failures;
                }
            }
            for (size_t i = 0; blocked && i < std::size(cases); ++i)
                if (!cases[i].leaves_while_blocked &&
                    probe_counter(fmt::format("l{}", i)) != left[i]) {
                    std::fprintf(stderr, "%s: %s left\n", phase, cases[i].name);
                    ++failures;
                }
        }
        return failures == 0 ? 0 : 13;
    });
    EXPECT_EQ(failed_step, 0) << "9: no links, 10: no guest, 11: no probe table, 12: apply, "
                                 "13: a datagram went the wrong way (above)";
}

// A message to nftables' notification group as a program with CAP_NET_ADMIN may send one: the
// kill switch's table deleted, as the kernel would tell of it. false when it could not be sent.
bool forge_table_deletion() {
    const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_NETFILTER);
    if (fd < 0) return false;
    alignas(nlmsghdr) unsigned char message[64] = {};
    auto* head = reinterpret_cast<nlmsghdr*>(message);
    head->nlmsg_type = (NFNL_SUBSYS_NFTABLES << 8) | NFT_MSG_DELTABLE;
    auto* family = static_cast<nfgenmsg*>(NLMSG_DATA(head));
    family->nfgen_family = NFPROTO_INET;
    auto* name = reinterpret_cast<nlattr*>(message + NLMSG_LENGTH(sizeof(nfgenmsg)));
    name->nla_type = NFTA_TABLE_NAME;
    name->nla_len = NLA_HDRLEN + sizeof "velka_vpn";
    std::memcpy(reinterpret_cast<unsigned char*>(name) + NLA_HDRLEN, "velka_vpn",
                sizeof "velka_vpn");
    head->nlmsg_len = NLMSG_LENGTH(sizeof(nfgenmsg)) + NLA_ALIGN(name->nla_len);
    sockaddr_nl group{};
    group.nl_family = AF_NETLINK;
    group.nl_groups = 1u << (NFNLGRP_NFTABLES - 1);
    const bool sent = ::sendto(fd, message, head->nlmsg_len, 0, reinterpret_cast<sockaddr*>(&group),
                               sizeof group) > 0;
    ::close(fd);
    return sent;
}

// The watch hears of each transaction of another program that touches the table, as it is made
// (a change undone at once included), and of nothing else: not of other tables, not of the
// firewall's own transactions, not of what a program sends to the group. The news of each case is
// read up to that of a change the test makes last, by a program it names "sentinel", so that
// whatever the case brought has been heard. A look tells a table removed or changed from one
// standing as put up; the block put up again stands as before.
TEST_F(RealFirewall, TheWatchHearsOfEachChangeByOthersAsItIsMade) {
    using velka::service::BlockState;
    struct Case {
        const char* name;
        std::function<bool(velka::service::Firewall&)> change;
        int changes;
        BlockState found;  // by a look just after it
    };
    const auto nft = [](std::string commands) {
        return
            [commands](velka::service::Firewall&) { return shell("nft '" + commands + "'") == 0; };
    };
    const Case cases[] = {
        {"deleted", nft("delete table inet velka_vpn"), 1, BlockState::Missing},
        {"flushed with the whole ruleset", nft("flush ruleset"), 1, BlockState::Missing},
        {"a rule inserted", nft("insert rule inet velka_vpn output accept"), 1,
         BlockState::Changed},
        {"the forward chain emptied", nft("flush chain inet velka_vpn forward"), 1,
         BlockState::Changed},
        {"made dormant", nft("add table inet velka_vpn { flags dormant ; }"), 1,
         BlockState::Changed},
        {"a chain added", nft("add chain inet velka_vpn x"), 1, BlockState::Changed},
        {"a set and its element, one after the other",
         [](velka::service::Firewall&) {
             return shell(
                        "nft 'add set inet velka_vpn s { type ipv4_addr ; }' && "
                        "nft 'add element inet velka_vpn s { 10.0.0.1 }'") == 0;
         },
         2, BlockState::Changed},
        {"a counter added", nft("add counter inet velka_vpn c"), 1, BlockState::Changed},
        {"deleted and put back as it stood at once",
         [](velka::service::Firewall&) {
             return shell(
                        "nft list table inet velka_vpn > /tmp/velka-block-$$ && "
                        "nft delete table inet velka_vpn && nft -f /tmp/velka-block-$$; "
                        "r=$?; rm -f /tmp/velka-block-$$; exit $r") == 0;
         },
         2, BlockState::Intact},
        {"another table changed", nft("add table inet other"), 0, BlockState::Intact},
        {"a table of its name in another family", nft("add table ip velka_vpn"), 0,
         BlockState::Intact},
        {"its own block put up again",
         [](velka::service::Firewall& firewall) {
             return firewall.rebuild_block().has_value() &&
                    firewall.apply(FirewallPolicy::Blocked).has_value();
         },
         0, BlockState::Intact},
        {"a deletion sent to the group by a program",
         [](velka::service::Firewall&) { return forge_table_deletion(); }, 0, BlockState::Intact},
    };
    const int failed_step = in_private_netns([&] {
        char folder[] = "/var/tmp/velka-watch-XXXXXX";
        if (!::mkdtemp(folder)) return 9;
        const std::string sentinel = std::string(folder) + "/sentinel";
        if (::symlink("/usr/sbin/nft", sentinel.c_str()) != 0) return 9;
        auto firewall = real_firewall();
        if (!firewall->exempt_singbox_run(kRunMark)) return 9;
        if (!outcome_is(firewall->apply(FirewallPolicy::Blocked), "")) return 9;
        auto watch = firewall->watch();
        if (!watch) return 10;
        int failures = 0;
        for (const auto& c : cases) {
            if (!c.change(*firewall)) {
                std::fprintf(stderr, "%s: the change failed\n", c.name);
                return 11;
            }
            const auto found = firewall->check_block();
            if (!found || *found != c.found) {
                std::fprintf(stderr, "%s: look found %d\n", c.name,
                             found ? static_cast<int>(*found) : -1);
                ++failures;
            }
            // The firewall's own repair is no news; the sentinel's change is.
            if (!outcome_is(firewall->rebuild_block(), "")) return 12;
            if (shell(sentinel + " 'add set inet velka_vpn sentinel { type ipv4_addr ; }'") != 0)
                return 13;
            int heard = 0;
            std::string by;
            while (!by.starts_with("sentinel")) {
                const auto news = watch->wait(std::chrono::seconds(120));
                if (news.changes == 0 && news.by.empty() && !news.look) {
                    std::fprintf(stderr, "%s: no news of the sentinel\n", c.name);
                    return 14;
                }
                if (news.look) {
                    std::fprintf(stderr, "%s: the news asked for a look\n", c.name);
                    ++failures;
                }
                heard += news.changes;
                if (!news.by.empty()) by = news.by;
            }
            if (heard != c.changes + 1) {
                std::fprintf(stderr, "%s: heard of %d changes\n", c.name, heard - 1);
                ++failures;
            }
            if (!outcome_is(firewall->rebuild_block(), "")) return 12;
            (void)shell(
                "nft delete table inet other 2>/dev/null; "
                "nft delete table ip velka_vpn 2>/dev/null");
            if (firewall->check_block() != BlockState::Intact) return 15;
        }
        ::unlink(sentinel.c_str());
        ::rmdir(folder);
        return failures == 0 ? 0 : 16;
    });
    EXPECT_EQ(failed_step, 0) << "9: block, 10: no watch, 11: the change, 12: block again, "
                                 "13: the sentinel's change, 14: no news of it, 15: not put back, "
                                 "16: news or look wrong (above)";
}

// News lost to a full queue (here a flood of another table's changes, which nobody reads while
// it comes) asks for a look, since whatever it told of could be gone by then.
TEST_F(RealFirewall, LostNewsAsksForALook) {
    const int failed_step = in_private_netns([&] {
        auto firewall = real_firewall();
        if (!firewall->exempt_singbox_run(kRunMark)) return 9;
        if (!outcome_is(firewall->apply(FirewallPolicy::Blocked), "")) return 9;
        auto watch = firewall->watch();
        if (!watch) return 10;
        // Each line of an interactive nft is a transaction of its own, and each is told of in
        // some kilobytes: far more than the watch's room.
        if (shell("yes 'add table inet flood ; delete table inet flood' | head -n 20000 | "
                  "nft -i > /dev/null") != 0)
            return 11;
        for (;;) {
            const auto news = watch->wait(std::chrono::seconds(120));
            if (news.look) return 0;
            if (news.changes == 0 && news.by.empty()) return 12;
        }
    });
    EXPECT_EQ(failed_step, 0) << "9: block, 10: no watch, 11: the flood, 12: no look asked for";
}

// As the shipped unit's RestrictNamespaces=mnt pid ipc does to the service: no new network
// namespace for this process and its children (unshare and clone with CLONE_NEWNET, setns refused;
// clone3, whose flags a filter cannot see, reports ENOSYS so that the C library falls back to
// clone).
bool refuse_network_namespaces() {
#if defined(__x86_64__)
    constexpr std::uint32_t kArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
    constexpr std::uint32_t kArch = AUDIT_ARCH_AARCH64;
#else
    return false;
#endif
    const auto errno_is = [](int error) { return SECCOMP_RET_ERRNO | (error & SECCOMP_RET_DATA); };
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_clone3, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, errno_is(ENOSYS)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_setns, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, errno_is(EPERM)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_unshare, 1, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_clone, 0, 3),
        // The flags are the first argument of both; their low half holds CLONE_NEWNET.
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
        BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, CLONE_NEWNET, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, errno_is(EPERM)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    const sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
    return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// Where no network namespace can be made, as under the shipped unit, the block is still compared
// with the table as the firewall makes it from nothing, not with what stands after it was put up:
// a chain or a set that someone added to a table of our name before the block went up (a flush
// keeps both) is found, and the block put up again whole stands as made.
TEST_F(RealFirewall, TheLookNeedsNoNetworkNamespace) {
    using velka::service::BlockState;
    struct Case {
        const char* name;
        const char* before;  // run before the block is put up
        BlockState found;
    };
    const Case cases[] = {
        {"over nothing", "true", BlockState::Intact},
        {"over a table with a chain of another's",
         "nft add table inet velka_vpn && nft add chain inet velka_vpn x", BlockState::Changed},
        {"over a table with a set of another's",
         "nft add table inet velka_vpn && nft add set inet velka_vpn s '{ type ipv4_addr ; }'",
         BlockState::Changed},
    };
    const int failed_step = in_private_netns([&] {
        if (!refuse_network_namespaces()) return 9;
        if (::unshare(CLONE_NEWNET) == 0 || errno != EPERM) return 10;
        auto firewall = real_firewall();
        if (!firewall->exempt_singbox_run(kRunMark)) return 9;
        int failures = 0;
        for (const auto& c : cases) {
            if (!outcome_is(firewall->apply(FirewallPolicy::Open), "")) return 11;
            if (shell(c.before) != 0) return 12;
            if (!outcome_is(firewall->apply(FirewallPolicy::Blocked), "")) return 13;
            const auto found = firewall->check_block();
            const auto again = firewall->rebuild_block() ? firewall->check_block() : found;
            if (!found || *found != c.found || !again || *again != BlockState::Intact) {
                std::fprintf(stderr, "%s: look found %d, after the block went up again %d\n",
                             c.name, found ? static_cast<int>(*found) : -1,
                             again ? static_cast<int>(*again) : -1);
                ++failures;
            }
            // Nothing is left of how the firewall made its comparison.
            if (shell("test \"$(nft list tables)\" = 'table inet velka_vpn'") != 0) {
                std::fprintf(stderr, "%s: tables other than the block stand\n", c.name);
                ++failures;
            }
        }
        return failures == 0 ? 0 : 14;
    });
    EXPECT_EQ(failed_step, 0) << "9: no seccomp filter, 10: a network namespace was still made, "
                                 "11: lift, 12: the table before, 13: block, 14: look wrong "
                                 "(above)";
}

// What nftables refuses is reported with its reason: here another program owns a table of our
// name, so neither the block nor the lift may touch it, until that program ends.
TEST_F(RealFirewall, ReportsWhatNftablesRefuses) {
    const int failed_step = in_private_netns([] {
        auto firewall = real_firewall();
        // The table lives as long as this nft's netlink socket, that is until its input ends.
        FILE* owner = ::popen("nft -i >/dev/null 2>&1", "w");
        if (!owner) return 9;
        std::fputs("add table inet velka_vpn { flags owner ; }\n", owner);
        std::fflush(owner);
        for (int i = 0; i < 500 && shell("nft list table inet velka_vpn >/dev/null 2>&1"); ++i)
            ::usleep(10'000);
        const std::string refused =
            "nft failed: Error: Could not process rule: Operation not "
            "permitted";
        if (!outcome_is(firewall->apply(FirewallPolicy::Blocked), refused)) return 10;
        if (!outcome_is(firewall->apply(FirewallPolicy::Open), refused)) return 11;
        ::pclose(owner);
        if (!outcome_is(firewall->apply(FirewallPolicy::Open), "")) return 12;
        if (!outcome_is(firewall->apply(FirewallPolicy::Blocked), "")) return 13;
        if (!outcome_is(firewall->apply(FirewallPolicy::Open), "")) return 14;
        return 0;
    });
    EXPECT_EQ(failed_step, 0) << "9: no nft -i, 10: block, 11: lift, 12: lift once the owner "
                                 "is gone, 13: block then, 14: lift then";
}

// Out of descriptors: a firewall made before still blocks and lifts (its netlink socket is
// open); one made after says that nftables is unavailable, where libnftables alone would end the
// process.
TEST_F(RealFirewall, WorksWithoutFreeDescriptorsOnceOpened) {
    const int failed_step = in_private_netns([] {
        auto opened = real_firewall();
        // Also primes UBSan's type checks of these calls, which need descriptors of their own.
        if (!outcome_is(opened->apply(FirewallPolicy::Open), "")) return 8;
        const rlimit limit{64, 64};
        if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return 9;
        std::vector<int> filler;
        filler.reserve(64);
        for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) filler.push_back(fd);
        std::unique_ptr<velka::service::Firewall> late;
        const int step = [&] {
            if (errno != EMFILE) return 10;
            late = real_firewall();
            if (!outcome_is(late->apply(FirewallPolicy::Blocked),
                            "nftables unavailable: Too many open files (os error 24)"))
                return 11;
            if (!outcome_is(opened->apply(FirewallPolicy::Blocked), "")) return 12;
            if (!outcome_is(opened->apply(FirewallPolicy::Open), "")) return 13;
            return 0;
        }();
        for (const int fd : filler) ::close(fd);
        return step;
    });
    EXPECT_EQ(failed_step, 0)
        << "8: lift before, 9: rlimit, 10: not EMFILE, 11: late firewall, 12: block, "
           "13: lift (3: libnftables ended the process)";
}

}  // namespace
