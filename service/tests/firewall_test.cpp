#include "velka/service/firewall.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <functional>

using velka::service::FirewallPolicy;

namespace {

TEST(Firewall, NetshArgumentsPerPolicy) {
    using V = std::vector<std::string>;
    EXPECT_EQ(
        velka::service::netsh_firewall_arguments(FirewallPolicy::Blocked),
        (V{"advfirewall", "set", "allprofiles", "firewallpolicy", "blockinbound,blockoutbound"}));
    EXPECT_EQ(
        velka::service::netsh_firewall_arguments(FirewallPolicy::Open),
        (V{"advfirewall", "set", "allprofiles", "firewallpolicy", "blockinbound,allowoutbound"}));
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
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_EQ(log.lines[0],
              "firewall (dry-run): nft add table inet velka_vpn ; delete table inet velka_vpn");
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

class RealFirewall : public ::testing::Test {
  protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace and nftables";
        if (::access("/usr/sbin/nft", X_OK) != 0) GTEST_SKIP() << "nft is not installed";
        if (in_private_netns([] { return shell(kMakeLink + " 2>/dev/null"); }) != 0)
            GTEST_SKIP() << "no tun link or nftables in a private network namespace here";
    }

    static inline const std::string kMakeLink =
        "ip tuntap add velka0 mode tun && ip addr add 10.99.0.1/24 dev velka0 && "
        "ip link set velka0 up && ip link set lo up && nft list tables >/dev/null";
};

// The real kill switch: a packet to a neighbour on a tun link leaves before the block, is refused
// while it holds, and leaves again once it is lifted.
TEST_F(RealFirewall, BlocksAndLifts) {
    // bash's /dev/udp sends one datagram without any further tool.
    const auto sent = [](const char* to) {
        return shell(fmt::format("bash -c 'echo x > /dev/udp/{}/9' 2>/dev/null", to)) == 0;
    };
    const int failed_step = in_private_netns([&] {
        if (shell(kMakeLink) != 0) return 9;
        if (!sent("10.99.0.2")) return 10;
        auto firewall = real_firewall();
        if (!outcome_is(firewall->apply(FirewallPolicy::Blocked), "")) return 11;
        if (sent("10.99.0.2")) return 12;
        if (!sent("127.0.0.1")) return 13;
        if (!outcome_is(firewall->apply(FirewallPolicy::Open), "")) return 14;
        if (!sent("10.99.0.2")) return 15;
        if (!outcome_is(firewall->apply(FirewallPolicy::Open), "")) return 16;
        return 0;
    });
    EXPECT_EQ(failed_step, 0)
        << "10: send before block, 11: apply, 12: send got through the block, 13: loopback "
           "blocked, 14: lift, 15: send after lift, 16: lift twice";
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
