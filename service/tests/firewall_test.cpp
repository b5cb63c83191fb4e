#include "velka/service/firewall.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include "velka/platform/testing/fake_process_runner.hpp"

using velka::platform::CaptureResult;
using velka::platform::FakeProcessRunner;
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

TEST(Firewall, RunsNftPerPolicyAndReportsFailures) {
    ::unsetenv("VELKA_FIREWALL");
    FakeProcessRunner runner;
    runner.on_run =
        [](const std::vector<std::string>& argv) -> std::expected<CaptureResult, std::string> {
        if (argv[1].find("delete") != std::string::npos)
            return std::unexpected(std::string("Too many open files (os error 24)"));
        return CaptureResult{{1, 0}, "", "Error: no nftables\nadd table\n^^^\n"};
    };
    Logged log;
    auto firewall = velka::service::make_firewall(runner, log.sink());
    const auto blocked = firewall->apply(FirewallPolicy::Blocked);
    const auto opened = firewall->apply(FirewallPolicy::Open);
    const auto runs = runner.runs();
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[0], velka::service::nft_firewall_commands(FirewallPolicy::Blocked)[0]);
    EXPECT_EQ(runs[1], velka::service::nft_firewall_commands(FirewallPolicy::Open)[0]);
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error(), "nft failed (exit code: 1): Error: no nftables");
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), "nft failed to run: Too many open files (os error 24)");
    EXPECT_TRUE(log.lines.empty());
}

TEST(Firewall, DryRunOnlyLogs) {
    ::setenv("VELKA_FIREWALL", "dry-run", 1);
    FakeProcessRunner runner;
    Logged log;
    auto firewall = velka::service::make_firewall(runner, log.sink());
    ::unsetenv("VELKA_FIREWALL");
    EXPECT_TRUE(firewall->apply(FirewallPolicy::Open));
    EXPECT_TRUE(runner.runs().empty());
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_EQ(log.lines[0],
              "firewall (dry-run): nft add table inet velka_vpn ; delete table inet velka_vpn");
}

// Runs `script` with sh in a fresh network namespace and returns its exit code.
int in_private_netns(const std::string& script) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::unshare(CLONE_NEWNET) != 0) ::_exit(90);
        ::execl("/bin/sh", "sh", "-c", script.c_str(), static_cast<char*>(nullptr));
        ::_exit(91);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 99;
}

std::string shell_quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

std::string nft_line(FirewallPolicy policy) {
    std::string line;
    const auto commands = velka::service::nft_firewall_commands(policy);
    for (const auto& arg : commands[0]) line += shell_quote(arg) + " ";
    return line;
}

// The real kill switch, inside a namespace of its own: a packet to a neighbour on a tun link
// leaves before the block, is refused while it holds, and leaves again once it is lifted.
TEST(Firewall, RealNftKillSwitchBlocksAndLifts) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace and nftables";
    if (::access("/usr/sbin/nft", X_OK) != 0) GTEST_SKIP() << "nft is not installed";
    const std::string make_link =
        "ip tuntap add velka0 mode tun && ip addr add 10.99.0.1/24 dev velka0 && "
        "ip link set velka0 up && ip link set lo up && nft list tables >/dev/null";
    if (in_private_netns(make_link + " 2>/dev/null") != 0)
        GTEST_SKIP() << "no tun link or nftables in a private network namespace here";
    // bash's /dev/udp sends one datagram without any further tool.
    const auto send = [](const char* to) {
        return fmt::format("bash -c 'echo x > /dev/udp/{}/9' 2>/dev/null", to);
    };
    const std::string script = fmt::format(
        "{} || exit 9; {} || exit 10; {} || exit 11; {} && exit 12; {} || exit 13; "
        "{} || exit 14; {} || exit 15; {} || exit 16; exit 0",
        make_link, send("10.99.0.2"), nft_line(FirewallPolicy::Blocked), send("10.99.0.2"),
        send("127.0.0.1"), nft_line(FirewallPolicy::Open), send("10.99.0.2"),
        nft_line(FirewallPolicy::Open));
    EXPECT_EQ(in_private_netns(script), 0)
        << "10: send before block, 11: apply, 12: send got through the block, 13: loopback "
           "blocked, 14: lift, 15: send after lift, 16: lift twice";
}

}  // namespace
