/*
 * Gives each text to both is_ipv4_text and is_ipv6_text and compares the two answers, so a form of
 * one family must also be refused as the other.
 */
#include "velka/core/tunnel/ip_text.hpp"

#include <gtest/gtest.h>

namespace velka::core {
namespace {

TEST(IpTextTest, StrictIpv4AndIpv6Forms) {
    struct Case {
        const char* text;
        bool v4;
        bool v6;
    };
    const Case cases[] = {
        {"192.0.2.7", true, false},
        {"0.0.0.0", true, false},
        {"255.255.255.255", true, false},
        {"256.0.0.1", false, false},
        {"010.0.0.1", false, false},
        {"1.2.3", false, false},
        {"1.2.3.4.5", false, false},
        {"1.2.3.4 ", false, false},
        {"1..3.4", false, false},
        {"+1.2.3.4", false, false},
        {"1.2.3.0004", false, false},
        {"::", false, true},
        {"::1", false, true},
        {"2001:db8::1", false, true},
        {"2001:DB8:0:0:0:0:0:1", false, true},
        {"1:2:3:4:5:6:7:8", false, true},
        {"1:2:3:4:5:6:7::", false, true},
        {"::2:3:4:5:6:7:8", false, true},
        {"1:2:3:4:5:6:7:8:9", false, false},
        {"1::2::3", false, false},
        {"12345::", false, false},
        {"::ffff:192.0.2.1", false, true},
        {"1:2:3:4:5:6:1.2.3.4", false, true},
        {"1.2.3.4::", false, false},
        {"::1.2.3.04", false, false},
        {"[::1]", false, false},
        {"fe80::1%eth0", false, false},
        {"g::1", false, false},
        {"", false, false},
        {"example.com", false, false},
    };
    for (const auto& c : cases) {
        // The text is the row's only label in a failure message.
        EXPECT_EQ(is_ipv4_text(c.text), c.v4) << c.text;
        EXPECT_EQ(is_ipv6_text(c.text), c.v6) << c.text;
    }
}

}  // namespace
}  // namespace velka::core
