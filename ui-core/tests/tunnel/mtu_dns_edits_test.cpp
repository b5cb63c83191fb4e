/*
 * Checks edits that take a configuration as JSON text and return the edited text, comparing exact
 * strings. A result that was written back is compact with its keys sorted, while text that is not
 * JSON comes back untouched. The tunnel MTU is first capped by the endpoints and may then be
 * overridden by a stored value. For DNS, host names are collected from the outbounds, resolved to
 * one address each, and the resulting DnsPins are put in place of the names. The tests feed each
 * step by hand, so a change in one step's output is not noticed by the next step's test.
 */
#include <gtest/gtest.h>

#include "temp_dir.hpp"
#include "velka/common/json.hpp"
#include "velka/common/log_store.hpp"
#include "velka/core/tunnel/config_edits.hpp"
#include "velka/platform/testing/fake_host_resolver.hpp"

namespace velka::core {
namespace {

using testing::TempProductDir;
using Family = platform::IpAddress::Family;

// The app log's lines without their time stamps.
std::vector<std::string> app_log_lines() {
    std::vector<std::string> lines;
    const std::string text = common::read_log_tail("app", 1 << 20);
    // A view into text, which must outlive the loop; the lines themselves are copied into strings,
    // so the result does not depend on it.
    std::string_view tail = text;
    while (!tail.empty()) {
        const auto end = tail.find('\n');
        const std::string_view line = tail.substr(0, end);
        // The stamp ends at the first "] ", and a line without one is left out of the result.
        const auto stamp = line.find("] ");
        if (stamp != std::string_view::npos) lines.emplace_back(line.substr(stamp + 2));
        tail.remove_prefix(std::min(end + 1, tail.size()));
    }
    return lines;
}

TEST(MtuEditsTest, TheCapIsTheSmallestWireGuardMtu) {
    TempProductDir dir;
    // The cap is min(1420, 1380) = 1380. The 1000 belongs to another type, and 1300.0 and -5 do
    // not count because only positive whole numbers do. Among the tun inbounds, 9000 is lowered, a
    // missing or textual MTU is set to 1380, and 1280 stays because it is already below the cap.
    const std::string config =
        R"({"endpoints":[{"type":"wireguard","mtu":1420},{"type":"wireguard","mtu":1380},)"
        R"({"type":"other","mtu":1000},{"type":"wireguard","mtu":1300.0},{"type":"wireguard","mtu":-5}],)"
        R"("inbounds":[{"type":"tun","mtu":9000},{"type":"tun"},{"type":"tun","mtu":"1"},)"
        R"({"type":"tun","mtu":1280},{"type":"mixed","mtu":9000}]})";
    EXPECT_EQ(
        cap_tun_mtu(config),
        R"({"endpoints":[{"mtu":1420,"type":"wireguard"},{"mtu":1380,"type":"wireguard"},)"
        R"({"mtu":1000,"type":"other"},{"mtu":1300.0,"type":"wireguard"},{"mtu":-5,"type":"wireguard"}],)"
        R"("inbounds":[{"mtu":1380,"type":"tun"},{"mtu":1380,"type":"tun"},{"mtu":1380,"type":"tun"},)"
        R"({"mtu":1280,"type":"tun"},{"mtu":9000,"type":"mixed"}]})");
    // Three inbounds were changed, yet one line is logged per call. The whole log is compared, so
    // it must hold no lines from elsewhere.
    EXPECT_EQ(app_log_lines(), std::vector<std::string>{"mtu: tun capped to wg endpoint mtu 1380"});

    // Nothing above the cap, no usable endpoint MTU, no endpoints, not JSON: the text as it came.
    for (
        const char* same :
        {R"({ "endpoints":[{"type":"wireguard","mtu":1380}],"inbounds":[{"type":"tun","mtu":1280}]})",
         R"({"endpoints":[{"type":"wireguard","mtu":1380.0}],"inbounds":[{"type":"tun"}]})",
         R"({"endpoints":[],"inbounds":[{"type":"tun"}]})",
         R"({"endpoints":[{"type":"wireguard","mtu":1}],"inbounds":{"type":"tun"}})", "not json"}) {
        // The first text has a space after its opening brace that writing back would drop, so
        // equality also shows that it was not encoded again. In the fourth, inbounds is an object
        // instead of an array and is left alone.
        EXPECT_EQ(cap_tun_mtu(same), same);
    }
    // Still the one line from the first call: a pass that changes nothing logs nothing.
    EXPECT_EQ(app_log_lines().size(), 1u);
}

TEST(MtuEditsTest, TheUsersMtuAndKeepaliveAreWrittenAsStored) {
    // The shape cap_tun_mtu leaves behind. The stored value has to be applied after the cap, since
    // a later cap would lower 1500 to 1380 again.
    const std::string capped =
        R"({"endpoints":[{"mtu":1380,"type":"wireguard"}],"inbounds":[{"mtu":1380,"type":"tun"},{"type":"tun"}]})";
    // 1500 is written although the endpoint says 1380, and it also goes to the inbound that had no
    // MTU. The endpoint's own value is not touched.
    EXPECT_EQ(
        apply_wg_mtu(capped, 1500),
        R"({"endpoints":[{"mtu":1380,"type":"wireguard"}],"inbounds":[{"mtu":1500,"type":"tun"},{"mtu":1500,"type":"tun"}]})");
    // Written back whenever a WireGuard endpoint exists, even with no tunnel inbound.
    EXPECT_EQ(apply_wg_mtu(R"({ "endpoints" : [ {"type":"wireguard"} ] })", 0),
              R"({"endpoints":[{"type":"wireguard"}]})");
    // No endpoints, broken JSON, and endpoints that are not an array: without a WireGuard endpoint
    // the tun inbound keeps its state.
    for (const char* same : {R"({ "inbounds":[{"type":"tun"}]})", "[", R"({"endpoints":{}})"})
        EXPECT_EQ(apply_wg_mtu(same, 1500), same);

    // The interval goes into each peer that is an object, so "x" is passed over. Where peers is
    // missing or is not an array, it goes on the endpoint itself. Other endpoint types are left
    // out.
    EXPECT_EQ(
        apply_wg_keepalive(
            R"({"endpoints":[{"type":"wireguard","peers":[{"a":1},"x"]},{"type":"wireguard"},)"
            R"({"type":"wireguard","peers":{}},{"type":"vless"}]})",
            25),
        R"({"endpoints":[{"peers":[{"a":1,"persistent_keepalive_interval":25},"x"],"type":"wireguard"},)"
        R"({"persistent_keepalive_interval":25,"type":"wireguard"},)"
        R"({"peers":{},"persistent_keepalive_interval":25,"type":"wireguard"},{"type":"vless"}]})");
    // An empty peers array is not the same as a missing one: there is no peer to write to, and the
    // endpoint does not get the value instead.
    for (const char* same : {R"({ "endpoints":[{"type":"wireguard","peers":[]}]})",
                             R"({ "endpoints":[{"type":"vless"}]})", "nope"})
        EXPECT_EQ(apply_wg_keepalive(same, 25), same);
    // The largest unsigned 32-bit value, 2^32 - 1, must come out as a positive number; passing it
    // through a signed 32-bit type would spoil it.
    EXPECT_EQ(apply_wg_keepalive(R"({"endpoints":[{"type":"wireguard"}]})", 4294967295u),
              R"({"endpoints":[{"persistent_keepalive_interval":4294967295,"type":"wireguard"}]})");
}

TEST(DnsEditsTest, MobileDnsSendsProxiedPlainServersOverTcp) {
    // A server is rewritten when its address has no scheme and its detour names an outbound other
    // than direct.
    EXPECT_EQ(rewrite_mobile_dns(R"({"dns":{"servers":[{"address":"8.8.8.8","detour":"p1"}]}})"),
              R"({"dns":{"servers":[{"address":"tcp://8.8.8.8","detour":"p1"}]}})");
    // Left alone are servers with a direct, missing, empty or non-text detour, an empty address, a
    // scheme already present, or the special words local, dhcp and fakeip in any letter case. An
    // entry that is not an object is passed over. The text is already compact and sorted, so this
    // case cannot tell whether it was encoded again.
    const std::string same =
        R"({"dns":{"servers":[{"address":"8.8.8.8","detour":"direct"},{"address":"8.8.8.8"},)"
        R"({"address":"tls://x","detour":"p1"},{"address":"Local","detour":"p1"},)"
        R"({"address":"DHCP","detour":"p1"},{"address":"FakeIP","detour":"p1"},)"
        R"({"address":"","detour":"p1"},{"address":"1.1.1.1","detour":""},"s",)"
        R"({"address":"1.1.1.1","detour":3},{"address":"HTTPS://x","detour":"p1"}]}})";
    EXPECT_EQ(rewrite_mobile_dns(same), same);
    EXPECT_EQ(rewrite_mobile_dns("x"), "x");
}

TEST(DnsEditsTest, OnlyVlessServersNamedByHostOverTcpArePinnable) {
    const std::string config =
        R"({"outbounds":[{"type":"vless","server":"h.example"},{"type":"vless","server":"h.example"},)"
        R"({"type":"vless","server":"203.0.113.1"},{"type":"vless","server":"2001:db8::1"},)"
        R"({"type":"vless","server":"ws.example","transport":{"type":"ws"}},)"
        R"({"type":"vless","server":"tcp.example","transport":{"type":"tcp"}},)"
        R"({"type":"vless","server":"bare.example","transport":{}},)"
        R"({"type":"trojan","server":"t.example"},{"type":"vless","server":""},)"
        R"({"type":"vless","server":"[2001:db8::1]"},{"type":"vless","server":"010.1.1.1"}]})";
    EXPECT_EQ(collect_outbound_hosts(config),
              (std::vector<std::string>{"h.example", "tcp.example", "bare.example", "[2001:db8::1]",
                                        "010.1.1.1"}));
    EXPECT_TRUE(collect_outbound_hosts("not json").empty());
    EXPECT_TRUE(collect_outbound_hosts(R"({"outbounds":{}})").empty());
}

TEST(DnsEditsTest, TheResolveStepPinsOneAddressPerHostAndLogsFailures) {
    platform::FakeHostResolver resolver;
    resolver.answer("both.example", std::vector<platform::IpAddress>{{Family::V6, "2001:db8::5"},
                                                                     {Family::V4, "192.0.2.5"},
                                                                     {Family::V4, "192.0.2.6"}});
    // With no IPv4 address at all, the first IPv6 one is taken.
    resolver.answer("six.example", std::vector<platform::IpAddress>{{Family::V6, "2001:db8::6"},
                                                                    {Family::V6, "2001:db8::7"}});
    // A lookup that succeeds with no addresses gives neither a pin nor a log line.
    resolver.answer("none.example", std::vector<platform::IpAddress>{});
    resolver.answer("slow.example", std::unexpected(std::string("name lookup timed out")));
    std::vector<std::string> log;
    const auto pins = resolve_dns_pins(
        {"both.example", "six.example", "none.example", "slow.example", "unknown.example"},
        resolver, [&](std::string_view line) { log.emplace_back(line); });
    EXPECT_EQ(pins, (DnsPins{{"both.example", "192.0.2.5"}, {"six.example", "2001:db8::6"}}));
    // The resolver's own error text is not part of the line. A failed host keeps its name, and the
    // hosts after it are still looked up, as unknown.example shows.
    EXPECT_EQ(log, (std::vector<std::string>{
                       "[dns-pin] resolve failed: slow.example — оставляем домен",
                       "[dns-pin] resolve failed: unknown.example — оставляем домен"}));
    EXPECT_EQ(resolver.asked(),
              (std::vector<std::string>{"both.example:443", "six.example:443", "none.example:443",
                                        "slow.example:443", "unknown.example:443"}));
    // The limit applies to each lookup, not to the whole list.
    for (auto t : resolver.timeouts()) EXPECT_EQ(t, std::chrono::milliseconds(4000));
}

TEST(DnsEditsTest, PinsReplaceHostNamesAndTheLocalServerGoesToThePublicResolver) {
    // Once server is an address, TLS would no longer know the host name, so an absent or empty
    // server_name is filled with h (a, d). An own name is kept (b), and no tls object is added
    // where there is none (c). The ws outbound e and the unpinned f keep their servers.
    const std::string config =
        R"({"outbounds":[{"type":"vless","tag":"a","server":"h","tls":{"enabled":true}},)"
        R"({"type":"vless","tag":"b","server":"h","tls":{"server_name":"own"}},)"
        R"({"type":"vless","tag":"c","server":"h"},{"type":"vless","tag":"d","server":"h","tls":{"server_name":""}},)"
        R"({"type":"vless","tag":"e","server":"h","transport":{"type":"ws"}},)"
        R"({"type":"vless","tag":"f","server":"other"},)"
        R"({"type":"direct","tag":"out"},{"type":"direct","tag":"second"}],)"
        R"("dns":{"servers":[{"address":"local","tag":"l1"},{"address":"local","detour":"x"},{"address":"Local"}]}})";
    // Only the exact lower-case "local" is replaced. Its detour becomes "out", the tag of the
    // first direct outbound, even where another detour was set.
    auto [text, lines] = apply_dns_pins(config, DnsPins{{"h", "192.0.2.9"}});
    EXPECT_EQ(
        text,
        R"({"dns":{"servers":[{"address":"tcp://77.88.8.8","detour":"out","tag":"l1"},)"
        R"({"address":"tcp://77.88.8.8","detour":"out"},{"address":"Local"}]},)"
        R"("outbounds":[{"server":"192.0.2.9","tag":"a","tls":{"enabled":true,"server_name":"h"},"type":"vless"},)"
        R"({"server":"192.0.2.9","tag":"b","tls":{"server_name":"own"},"type":"vless"},)"
        R"({"server":"192.0.2.9","tag":"c","type":"vless"},)"
        R"({"server":"192.0.2.9","tag":"d","tls":{"server_name":"h"},"type":"vless"},)"
        R"({"server":"h","tag":"e","transport":{"type":"ws"},"type":"vless"},)"
        R"({"server":"other","tag":"f","type":"vless"},)"
        R"({"tag":"out","type":"direct"},{"tag":"second","type":"direct"}]})");
    // One line for each changed outbound, a to d, so the same host repeats; the lines for the two
    // DNS servers follow.
    EXPECT_EQ(lines, (std::vector<std::string>{"[dns-pin] h → 192.0.2.9", "[dns-pin] h → 192.0.2.9",
                                               "[dns-pin] h → 192.0.2.9", "[dns-pin] h → 192.0.2.9",
                                               "[dns-pin] dns local → tcp://77.88.8.8 (direct)",
                                               "[dns-pin] dns local → tcp://77.88.8.8 (direct)"}));

    // An IPv6 pin is written without brackets.
    auto six = apply_dns_pins(R"({"outbounds":[{"type":"vless","server":"h"}]})",
                              DnsPins{{"h", "2001:db8::1"}});
    EXPECT_EQ(six.first, R"({"outbounds":[{"server":"2001:db8::1","type":"vless"}]})");
}

TEST(DnsEditsTest, TheLocalServerNeedsATaggedFirstDirectOutbound) {
    // The first direct outbound decides: it has no tag to use as a detour, and the tagged second
    // one is not tried, so the local server stays.
    const std::string untagged =
        R"({"outbounds":[{"type":"direct"},{"type":"direct","tag":"out"}],"dns":{"servers":[{"address":"local"}]}})";
    auto [text, lines] = apply_dns_pins(untagged, {});
    // Written back (compact, sorted) even though nothing changed.
    EXPECT_EQ(
        text,
        R"({"dns":{"servers":[{"address":"local"}]},"outbounds":[{"type":"direct"},{"tag":"out","type":"direct"}]})");
    EXPECT_TRUE(lines.empty());
    // Even with a pin at hand, text that cannot be parsed comes back as it was and reports no
    // lines.
    auto not_json = apply_dns_pins("{nope", DnsPins{{"h", "1.2.3.4"}});
    EXPECT_EQ(not_json.first, "{nope");
    EXPECT_TRUE(not_json.second.empty());
}

}  // namespace
}  // namespace velka::core
