#include "velka/service/singbox_config.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "velka/test_support/temp_dir.hpp"

using velka::service::adapt_singbox_config;

namespace {

const std::vector<std::filesystem::path> kNoDirs;

TEST(AdaptSingboxConfig, RewritesTheTunnelForThisMachine) {
    struct Case {
        const char* name;
        const char* in;
        const char* out;
    };
    const Case cases[] = {
        {"wireguard: gvisor, no strict route, wg-out added and used as detour",
         R"({"inbounds":[{"type":"tun","platform":{"x":1},"override_android_vpn":true,"stack":"mixed"},{"type":"mixed"}],
             "outbounds":[{"type":"vless","tag":"proxy"}],
             "endpoints":[{"type":"wireguard","detour":"proxy"},{"type":"other"}],
             "route":{"override_android_vpn":true,"final":"proxy"}})",
         R"({"endpoints":[{"detour":"wg-out","type":"wireguard"},{"type":"other"}],)"
         R"("inbounds":[{"interface_name":"VelkaVPN","stack":"gvisor","strict_route":false,"type":"tun"},{"type":"mixed"}],)"
         R"("outbounds":[{"tag":"proxy","type":"vless"},{"domain_strategy":"ipv4_only","tag":"wg-out","type":"direct"}],)"
         R"("route":{"final":"proxy"}})"},
        {"wireguard with wg-out present: no second one",
         R"({"outbounds":[{"tag":"wg-out","type":"direct"}],"endpoints":[{"type":"wireguard"}]})",
         R"({"endpoints":[{"detour":"wg-out","type":"wireguard"}],"outbounds":[{"tag":"wg-out","type":"direct"}]})"},
        {"wireguard without outbounds: detour only",
         R"({"endpoints":[{"type":"wireguard"}],"inbounds":[{"type":"tun"}]})",
         R"({"endpoints":[{"detour":"wg-out","type":"wireguard"}],"inbounds":[{"interface_name":"VelkaVPN","stack":"gvisor","strict_route":false,"type":"tun"}]})"},
        {"no wireguard: system stack, strict route, rest untouched",
         R"({"inbounds":[{"type":"tun"}],"outbounds":[{"type":"vless"}],"endpoints":[{"type":"other"}]})",
         R"({"endpoints":[{"type":"other"}],"inbounds":[{"interface_name":"VelkaVPN","stack":"system","strict_route":true,"type":"tun"}],"outbounds":[{"type":"vless"}]})"},
        {"keys sorted, whitespace dropped, later duplicate wins",
         "{ \"b\" : 1,\n \"a\" : { \"z\": 2, \"y\": 3 }, \"b\": 4 }",
         R"({"a":{"y":3,"z":2},"b":4})"},
        {"numbers and text kept", R"({"n":-5,"u":18446744073709551615,"f":1.5,"s":"ю\"\n"})",
         R"({"f":1.5,"n":-5,"s":"ю\"\n","u":18446744073709551615})"},
        {"odd shapes do not match",
         R"({"inbounds":{"type":"tun"},"endpoints":"wireguard","route":[1]})",
         R"({"endpoints":"wireguard","inbounds":{"type":"tun"},"route":[1]})"},
        {"root not an object", "[3,1]", "[3,1]"},
    };
    for (const auto& c : cases) {
        auto r = adapt_singbox_config(c.in, kNoDirs);
        ASSERT_TRUE(r) << c.name << ": " << r.error();
        EXPECT_EQ(*r, c.out) << c.name;
    }
}

TEST(AdaptSingboxConfig, TextThatIsNotJsonIsAParseError) {
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    for (const std::string& text : {std::string(""), std::string("{"), std::string("{} x"),
                                    std::string("{\"a\":\xff\"}"), deep}) {
        auto r = adapt_singbox_config(text, kNoDirs);
        ASSERT_FALSE(r) << text.substr(0, 10);
        EXPECT_TRUE(r.error().starts_with("parse: ")) << r.error();
    }
    EXPECT_TRUE(adapt_singbox_config(std::string(128, '[') + std::string(128, ']'), kNoDirs));
    // The message says where, without quoting the configuration's text.
    const auto r = adapt_singbox_config(R"({"private_key":"secret-)"
                                        "\x01"
                                        R"("})",
                                        kNoDirs);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().find("secret"), std::string::npos) << r.error();
    EXPECT_NE(r.error().find("column"), std::string::npos) << r.error();
}

class ConfigPaths : public ::testing::Test {
  protected:
    void SetUp() override {
        std::filesystem::create_directories(root_ / "service");
        std::filesystem::create_directories(root_ / "product");
        std::filesystem::create_directories(root_ / "elsewhere");
        std::filesystem::create_symlink(root_ / "elsewhere", root_ / "product" / "escape");
    }
    velka::test::TempDir tmp_;
    const std::filesystem::path root_ = tmp_.path;
};

TEST_F(ConfigPaths, FilesMustLieInTheServiceOrProductFolder) {
    const std::vector<std::filesystem::path> allowed = {root_ / "service", root_ / "product/"};
    const auto p = [&](const char* rel) { return (root_ / rel).string(); };
    struct Case {
        std::string json;
        bool accepted;
    };
    const Case cases[] = {
        {R"({"log":{"output":")" + p("service/sb.log") + R"("}})", true},
        {R"({"log":{"output":""}})", true},
        {R"({"experimental":{"cache_file":{"path":")" + p("product/singbox-cache.db") + R"("}}})",
         true},
        {R"({"route":{"rule_set":[{"type":"local","path":")" + p("product/blocklist-itdog.json") +
             R"("},{"type":"remote","url":"https://x"}]}})",
         true},
        {R"({"log":{"output":"/etc/shadow"}})", false},
        {R"({"log":{"output":"relative.log"}})", false},
        {R"({"log":{"output":")" + p("service/../elsewhere/x") + R"("}})", false},
        {R"({"log":{"output":")" + p("service-other/x") + R"("}})", false},
        {R"({"log":{"output":")" + p("product/escape/x") + R"("}})", false},
        {R"({"log":{"output":5}})", false},
        {R"({"experimental":{"cache_file":{"path":"/root/cache.db"}}})", false},
        {R"({"route":{"rule_set":[{"type":"local","path":"/etc/passwd"}]}})", false},
        {R"({"experimental":{"clash_api":{"external_ui":"/"}}})", false},
        {R"({"experimental":{"clash_api":{"external_ui":")" + p("service/ui") + R"("}}})", true},
        {R"({"route":{"geoip":{"path":"/etc/cron.d/geoip"}}})", false},
        {R"({"route":{"geosite":{"path":"/etc/cron.d/geosite"}}})", false},
        {R"({"route":{"geosite":{"path":")" + p("product/geosite.db") + R"("}}})", true},
    };
    for (const auto& c : cases) {
        auto r = adapt_singbox_config(c.json, allowed);
        EXPECT_EQ(r.has_value(), c.accepted) << c.json << (r ? "" : " -> " + r.error());
        if (!r) {
            EXPECT_TRUE(r.error().starts_with("path: ")) << r.error();
        }
    }
}

}  // namespace
