/*
 * Checks how brand settings are read from TOML, both from the text compiled into the program and
 * from small texts built here. The accepted forms are different spellings of the same settings and
 * must compare equal to one expected BrandConfig. The rejected ones must return an error that
 * names the key or line at fault.
 */
#include "velka/common/branding.hpp"

#include <gtest/gtest.h>

#include <string>

using namespace velka::common;

namespace {

const BrandConfig kExpected{
    .brand = "velka",
    .app_name = "Velka VPN",
    .primary_color = "#0EA5B7",
    .api_base = "https://api.test.example/api/v1/velka",
    .pins = {.host = "api.test.example", .spki = {"AAAA", "BBBB"}},
};

// These are the four top-level keys shared by most cases. They have to come before a `[pins]`
// header, because TOML assigns every key after a header to that table. Being four lines long, they
// put the next line at 5, which the duplicate key case relies on.
constexpr const char* kHead =
    "brand = \"velka\"\n"
    "app_name = \"Velka VPN\"\n"
    "primary_color = \"#0EA5B7\"\n"
    "api_base = \"https://api.test.example/api/v1/velka\"\n";

TEST(Branding, CompiledInTextParsesWithEightPinsInTextOrder) {
    const std::string_view text = compiled_brand_toml();
    const auto cfg = parse_brand_config(text);
    ASSERT_TRUE(cfg.has_value()) << cfg.error();
    EXPECT_EQ(cfg->brand, "velka");
    // The closing slash makes the whole host match, not just the start of a longer name.
    EXPECT_TRUE(cfg->api_base.starts_with("https://" + cfg->pins.host + "/"));
    ASSERT_EQ(cfg->pins.spki.size(), 8u);
    std::size_t last = 0;
    for (const auto& pin : cfg->pins.spki) {
        // In Base64, 32 bytes take 44 characters, the last one being `=`.
        EXPECT_EQ(pin.size(), 44u);
        EXPECT_EQ(pin.back(), '=');
        const std::size_t at = text.find(pin);
        ASSERT_NE(at, std::string_view::npos);
        // find returns the first occurrence, so a repeated pin would give the same position again
        // and fail too, not only a pin out of order.
        EXPECT_GT(at, last) << "pins out of text order";
        last = at;
    }
}

TEST(Branding, AcceptedForms) {
    struct Case {
        const char* what;
        std::string text;
        BrandConfig expected;
    };
    // An empty `spki` list is valid and differs from a missing one, which ParseErrors expects to
    // fail.
    BrandConfig no_pins = kExpected;
    no_pins.pins.spki.clear();
    const Case cases[] = {
        {"section",
         std::string(kHead) + "[pins]\nhost = \"api.test.example\"\nspki = [\"AAAA\", \"BBBB\"]\n",
         kExpected},
        {"inline table",
         std::string(kHead) +
             "pins = { host = \"api.test.example\", spki = [\"AAAA\", \"BBBB\"] }\n",
         kExpected},
        {"dotted keys",
         std::string(kHead) +
             "pins.host = \"api.test.example\"\npins.spki = [\"AAAA\", \"BBBB\"]\n",
         kExpected},
        {"CRLF and comments inside the array",
         "brand = \"velka\"\r\napp_name = \"Velka VPN\"\r\nprimary_color = \"#0EA5B7\"\r\n"
         "api_base = \"https://api.test.example/api/v1/velka\"\r\n\r\n[pins]\r\n"
         "host = \"api.test.example\"\r\nspki = [\r\n  \"AAAA\",\r\n  # moved CA\r\n"
         "  \"BBBB\"  # root\r\n]\r\n",
         kExpected},
        {"unknown keys of any type are ignored",
         "extra = 1\nother = [1, \"a\"]\n" + std::string(kHead) +
             "[pins]\nhost = \"api.test.example\"\nspki = [\"AAAA\", \"BBBB\"]\nnote = { a = 1 }\n"
             "[misc.deep]\nx = 2020-01-01\n",
         kExpected},
        {"empty pin list", std::string(kHead) + "[pins]\nhost = \"api.test.example\"\nspki = []\n",
         no_pins},
    };
    for (const auto& c : cases) {
        const auto cfg = parse_brand_config(c.text);
        ASSERT_TRUE(cfg.has_value()) << c.what << ": " << cfg.error();
        EXPECT_EQ(*cfg, c.expected) << c.what;
    }
}

TEST(Branding, ParseErrors) {
    // A complete pins table, so that the fault under test is the only one. It opens a section and
    // therefore goes last in each text.
    const std::string pins = "[pins]\nhost = \"h\"\nspki = [\"AAAA\"]\n";
    struct Case {
        const char* what;
        std::string text;
        std::string expected_in_error;
    };
    // When several things are wrong, the expected name shows which is reported: `brand` before
    // `api_base` if both are missing, and a wrong type before the fields that are absent.
    const Case cases[] = {
        {"no pins", kHead, "`pins`"},
        {"brand and api_base missing", "app_name = \"a\"\nprimary_color = \"c\"\n" + pins,
         "`brand`"},
        {"key in another case",
         "Brand = \"velka\"\napp_name = \"a\"\nprimary_color = \"c\"\n"
         "api_base = \"u\"\n" +
             pins,
         "`brand`"},
        {"number for brand",
         "brand = 1\napp_name = \"a\"\nprimary_color = \"c\"\napi_base = \"u\"\n" + pins,
         "`brand`"},
        {"array for api_base",
         "brand = \"b\"\napp_name = \"a\"\nprimary_color = \"c\"\napi_base = [\"u\"]\n" + pins,
         "`api_base`"},
        {"type error wins over a missing field", "brand = true\n", "`brand`"},
        {"pins not a table", std::string(kHead) + "pins = 5\n", "`pins`"},
        {"host missing", std::string(kHead) + "[pins]\nspki = []\n", "`host`"},
        {"spki missing", std::string(kHead) + "[pins]\nhost = \"h\"\n", "`spki`"},
        {"host not a string", std::string(kHead) + "[pins]\nhost = 1\nspki = []\n", "`host`"},
        {"string for spki", std::string(kHead) + "[pins]\nhost = \"h\"\nspki = \"AAAA\"\n",
         "`spki`"},
        {"number inside spki", std::string(kHead) + "[pins]\nhost = \"h\"\nspki = [\"AAAA\", 1]\n",
         "`spki`"},
        {"key defined twice", std::string(kHead) + "brand = \"again\"\n" + pins, "line 5"},
        {"syntax error", "brand = \"velka\"\napp_name = \n", "line 2"},
    };
    for (const auto& c : cases) {
        const auto cfg = parse_brand_config(c.text);
        ASSERT_FALSE(cfg.has_value()) << c.what;
        // Only a fragment is compared, so the rest of the wording may change freely.
        EXPECT_NE(cfg.error().find(c.expected_in_error), std::string::npos)
            << c.what << ": " << cfg.error();
    }
}

}  // namespace
