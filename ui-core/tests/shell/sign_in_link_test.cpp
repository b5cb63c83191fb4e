/*
 * Runs parse_sign_in_link over a table of links and compares the token and brand it returns with
 * the expected ones. Links with no expected token must give no result at all.
 */
#include "velka/core/shell/sign_in_link.hpp"

#include <gtest/gtest.h>

namespace velka::core {
namespace {

TEST(SignInLinkTest, ParsesTheAcceptedForms) {
    struct Case {
        std::string text;
        std::optional<std::string> token;  // nothing: the link is ignored
        // An empty brand counts as absent and leaves an earlier one standing: brand=a followed by
        // brand= gives a. An empty token does replace an earlier one, so token=abc&token= is
        // ignored.
        std::optional<std::string> brand = std::nullopt;
    };
    // Scheme and host match in either case, keys do not. A value runs from the first = to the next
    // & and is kept as written: a%2Bb is not decoded, a=b stays whole and #x belongs to the token.
    const Case cases[] = {
        {"velkavpn://auth?token=abc", "abc"},
        {"VELKAVPN://AUTH/?token=abc", "abc"},
        {"VelkaVpn://Auth?token=abc", "abc"},
        {"velkavpn://auth//?token=abc", "abc"},
        {"velkavpn://auth", std::nullopt},
        {"velkavpn://auth/", std::nullopt},
        {"velkavpn://login?token=abc", std::nullopt},
        {"velkavpn://auth/x?token=abc", std::nullopt},
        {"velkavpn:/auth?token=abc", std::nullopt},
        {"velkavpn:", std::nullopt},
        {"https://auth?token=abc", std::nullopt},
        {"velkavpn://auth?Token=abc", std::nullopt},
        {"velkavpn://auth?token=abc&token=", std::nullopt},
        {"velkavpn://auth?token=&token=abc", "abc"},
        {"velkavpn://auth?token", std::nullopt},
        {"velkavpn://auth?", std::nullopt},
        {"velkavpn://auth?token=a%2Bb", "a%2Bb"},
        {"velkavpn://auth?token=a+b", "a+b"},
        {"velkavpn://auth?token=a=b", "a=b"},
        {"velkavpn://auth?token=abc#x", "abc#x"},
        {"velkavpn://auth?&&token=abc&", "abc"},
        {"velkavpn://auth?token=abc&brand=", "abc"},
        {"velkavpn://auth?token=abc&brand=VELKA", "abc", "VELKA"},
        {"velkavpn://auth?brand=a&token=abc&brand=", "abc", "a"},
        {"velkavpn://auth?token=abc&Brand=x", "abc"},
        {"velkavpn://auth?x=1&token=t?k", "t?k"},
        {"  \t\r\nvelkavpn://auth?token=abc \n", "abc"},
        // U+00A0 and U+3000 are white space; U+200B (zero width space) is not.
        {"\xC2\xA0velkavpn://auth?token=abc\xE3\x80\x80", "abc"},
        {"velkavpn://auth?token=abc\xE2\x80\x8B", "abc\xE2\x80\x8B"},
        {"\xFF velkavpn://auth?token=abc", std::nullopt},
        // A stray byte 0x85 or 0xA0 is no encoded NEL or no-break space, so it is not trimmed.
        {"\x85velkavpn://auth?token=abc", std::nullopt},
        {"\xA0velkavpn://auth?token=abc", std::nullopt},
        {"velkavpn://auth?token=abc\xFF", "abc\xFF"},
    };
    for (const auto& c : cases) {
        const auto link = parse_sign_in_link(c.text);
        // Both must agree before the lines below dereference link and c.token; an ignored link has
        // nothing more to compare.
        ASSERT_EQ(link.has_value(), c.token.has_value()) << c.text;
        if (!link) continue;
        EXPECT_EQ(link->token, *c.token) << c.text;
        EXPECT_EQ(link->brand, c.brand) << c.text;
    }
}

}  // namespace
}  // namespace velka::core
