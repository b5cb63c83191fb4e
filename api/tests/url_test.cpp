/*
 * Checks which texts parse_url accepts as URLs, that the scheme comes back in lower case, and what
 * the serialized form looks like.
 */
#include "velka/api/url.hpp"

#include <gtest/gtest.h>

namespace velka::api {
namespace {

TEST(UrlTest, ParsesAbsoluteUrlsOnly) {
    struct Case {
        std::string text;
        std::optional<std::string> scheme;  // nothing: not a URL
    };
    // The NUL case passes its length, 20 characters plus the NUL, because a plain literal would
    // end before it. Port 99999 is above the 16-bit limit of 65535.
    const Case cases[] = {
        {"https://example.com/a?b=c#d", "https"},
        {"HTTP://Example.com", "http"},
        {"velkavpn://auth?token=abc", "velkavpn"},
        {"mailto:someone@example.com", std::nullopt},
        {"/etc/passwd", std::nullopt},
        {"example.com", std::nullopt},
        {"", std::nullopt},
        {"https://exa mple.com/", std::nullopt},
        {std::string("https://example.com/\0x", 21), std::nullopt},
        {"https://example.com:99999/", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto url = parse_url(c.text);
        ASSERT_EQ(url.has_value(), c.scheme.has_value()) << c.text;
        if (url) {
            EXPECT_EQ(url->scheme, *c.scheme) << c.text;
        }
    }
}

TEST(UrlTest, SerialisesTheParsedForm) {
    EXPECT_EQ(parse_url("https://example.com/x?y=1")->serialized, "https://example.com/x?y=1");
    // An empty path becomes "/", so the serialized text can differ from the input.
    EXPECT_EQ(parse_url("https://example.com")->serialized, "https://example.com/");
}

}  // namespace
}  // namespace velka::api
