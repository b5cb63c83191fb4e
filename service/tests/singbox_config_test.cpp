#include "velka/service/singbox_config.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

using velka::service::adapt_singbox_config;
using velka::service::SingboxFiles;

namespace {

const SingboxFiles kNoFiles{"/svc/sing-box", [](const std::string&) {
                                return std::expected<std::string, std::string>(
                                    std::unexpected(std::string("no copies here")));
                            }};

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
         R"("route":{"default_mark":22091,"final":"proxy"}})"},
        {"wireguard with wg-out present: no second one",
         R"({"outbounds":[{"tag":"wg-out","type":"direct"}],"endpoints":[{"type":"wireguard"}]})",
         R"({"endpoints":[{"detour":"wg-out","type":"wireguard"}],"outbounds":[{"tag":"wg-out","type":"direct"}],"route":{"default_mark":22091}})"},
        {"wireguard without outbounds: detour only",
         R"({"endpoints":[{"type":"wireguard"}],"inbounds":[{"type":"tun"}]})",
         R"({"endpoints":[{"detour":"wg-out","type":"wireguard"}],"inbounds":[{"interface_name":"VelkaVPN","stack":"gvisor","strict_route":false,"type":"tun"}],"route":{"default_mark":22091}})"},
        {"no wireguard: system stack, strict route, rest untouched",
         R"({"inbounds":[{"type":"tun"}],"outbounds":[{"type":"vless"}],"endpoints":[{"type":"other"}]})",
         R"({"endpoints":[{"type":"other"}],"inbounds":[{"interface_name":"VelkaVPN","stack":"system","strict_route":true,"type":"tun"}],"outbounds":[{"type":"vless"}],"route":{"default_mark":22091}})"},
        {"keys sorted, whitespace dropped, later duplicate wins",
         "{ \"b\" : 1,\n \"a\" : { \"z\": 2, \"y\": 3 }, \"b\": 4 }",
         R"({"a":{"y":3,"z":2},"b":4,"route":{"default_mark":22091}})"},
        {"numbers and text kept", R"({"n":-5,"u":18446744073709551615,"f":1.5,"s":"ю\"\n"})",
         R"({"f":1.5,"n":-5,"route":{"default_mark":22091},"s":"ю\"\n","u":18446744073709551615})"},
        {"odd shapes do not match",
         R"({"inbounds":{"type":"tun"},"endpoints":"wireguard","route":[1]})",
         R"({"endpoints":"wireguard","inbounds":{"type":"tun"},"route":[1]})"},
        {"root not an object", "[3,1]", "[3,1]"},
    };
    for (const auto& c : cases) {
        auto r = adapt_singbox_config(c.in, kNoFiles);
        ASSERT_TRUE(r) << c.name << ": " << r.error();
        EXPECT_EQ(*r, c.out) << c.name;
    }
}

// The kill switch lets out the tunnel's link by its name and sing-box's traffic by its mark: both
// are the service's, under whatever spelling the client sent them (sing-box reads any), and never
// given twice.
TEST(AdaptSingboxConfig, TheLinkNameAndTheMarkAreTheServices) {
    const std::pair<const char*, const char*> cases[] = {
        {R"({"inbounds":[{"type":"tun","interface_name":"eth0"}],"route":{"default_mark":1}})",
         R"({"inbounds":[{"interface_name":"VelkaVPN","stack":"system","strict_route":true,"type":"tun"}],"route":{"default_mark":22091}})"},
        {R"({"Inbounds":[{"TYPE":"tun","Interface_Name":"eth0"}],"Route":{"Default_Mark":1,"final":"x"}})",
         R"({"Inbounds":[{"Interface_Name":"VelkaVPN","TYPE":"tun"}],"Route":{"Default_Mark":22091,"final":"x"}})"},
        {"{\"route\":{\"default_mar\xE2\x84\xAA\":1}}",
         "{\"route\":{\"default_mar\xE2\x84\xAA\":22091}}"},
        {R"({"inbounds":[{"type":"mixed","interface_name":"eth0"}]})",
         R"({"inbounds":[{"interface_name":"eth0","type":"mixed"}],"route":{"default_mark":22091}})"},
    };
    for (const auto& [in, out] : cases) {
        auto r = adapt_singbox_config(in, kNoFiles);
        EXPECT_EQ(r ? *r : r.error(), out) << in;
    }
}

TEST(AdaptSingboxConfig, TextThatIsNotJsonIsAParseError) {
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    for (const std::string& text : {std::string(""), std::string("{"), std::string("{} x"),
                                    std::string("{\"a\":\xff\"}"), deep}) {
        auto r = adapt_singbox_config(text, kNoFiles);
        ASSERT_FALSE(r) << text.substr(0, 10);
        EXPECT_TRUE(r.error().starts_with("parse: ")) << r.error();
    }
    EXPECT_TRUE(adapt_singbox_config(std::string(128, '[') + std::string(128, ']'), kNoFiles));
    // The message says where, without quoting the configuration's text.
    const auto r = adapt_singbox_config(R"({"private_key":"secret-)"
                                        "\x01"
                                        R"("})",
                                        kNoFiles);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().find("secret"), std::string::npos) << r.error();
    EXPECT_NE(r.error().find("column"), std::string::npos) << r.error();
}

// The configuration without the mark every configuration gets (shown above), so that the cases
// below show only where its files went.
std::string without_mark(const std::string& adapted) {
    auto root = nlohmann::json::parse(adapted);
    for (const std::string key : {"route", "Route"}) {
        if (!root.contains(key)) continue;
        root[key].erase("default_mark");
        if (root[key].empty()) root.erase(key);
    }
    return root.dump();
}

// Every member that names a file, matched as sing-box matches names: what sing-box writes or
// serves goes to its working folder, what it reads is copied in, names that are no files stay,
// and anything the service cannot place is refused.
TEST(ConfigPaths, EachFileMemberIsPlacedOrRefused) {
    std::vector<std::string> copied;
    const SingboxFiles files{"/svc/sing-box", [&copied](const std::string& source) {
                                 if (source.starts_with("/unreadable"))
                                     return std::expected<std::string, std::string>(std::unexpected(
                                         std::string("Permission denied (os error 13)")));
                                 copied.push_back(source);
                                 return std::expected<std::string, std::string>(
                                     "/svc/inputs/" + std::to_string(copied.size()));
                             }};
    struct Case {
        std::string in;
        std::string out;  // the adapted text, or the error
        std::vector<std::string> copies = {};
    };
    const Case cases[] = {
        // Written or served by sing-box: its working folder, whatever the spelling.
        {R"({"log":{"level":"info","output":"/etc/velka.log"}})", R"({"log":{"level":"info"}})"},
        {R"({"Log":{"OUTPUT":"/etc/velka.log"}})", R"({"Log":{}})"},
        {R"({"experimental":{"cache_file":{"enabled":true,"path":"/home/u/cache.db"}}})",
         R"({"experimental":{"cache_file":{"enabled":true,"path":"/svc/sing-box/cache.db"}}})"},
        {R"({"Experimental":{"Cache_File":{"Path":"/etc/x"}}})",
         R"({"Experimental":{"Cache_File":{"Path":"/svc/sing-box/cache.db"}}})"},
        {R"({"experimental":{"clash_api":{"External_UI":"/"}}})",
         R"({"experimental":{"clash_api":{"External_UI":"/svc/sing-box/ui"}}})"},
        {R"({"route":{"geoip":{"path":"/etc/cron.d/g"},"geosite":{"path":"/etc/cron.d/s"}}})",
         R"({"route":{"geoip":{"path":"/svc/sing-box/geoip.db"},"geosite":{"path":"/svc/sing-box/geosite.db"}}})"},
        {R"({"inbounds":[{"tls":{"acme":{"data_directory":"/etc"}}}]})",
         R"({"inbounds":[{"tls":{"acme":{"data_directory":"/svc/sing-box/acme"}}}]})"},
        {R"({"experimental":{"cache_file":{"path":""}},"log":{"output":""}})",
         R"({"experimental":{"cache_file":{"path":""}},"log":{}})"},
        // Read by sing-box: copied in, the configuration pointed at the copy.
        {R"({"route":{"rule_set":[{"type":"remote","url":"https://x"},{"type":"local","path":"/p/a.json"}]}})",
         R"({"route":{"rule_set":[{"type":"remote","url":"https://x"},{"path":"/svc/inputs/1","type":"local"}]}})",
         {"/p/a.json"}},
        {R"({"Route":{"Rule_Set":[{"PATH":"/p/a.srs"}]}})",
         R"({"Route":{"Rule_Set":[{"PATH":"/svc/inputs/1"}]}})",
         {"/p/a.srs"}},
        // KELVIN SIGN and LONG S fold into k and s, as sing-box's decoder folds them.
        {"{\"route\":{\"rule_\xC5\xBF"
         "et\":[{\"path\":\"/p/a\"}]},\"outbounds\":[{\"tls\":{\"\xE2\x84\xAA"
         "ey_path\":\"/p/k\"}}]}",
         "{\"outbounds\":[{\"tls\":{\"\xE2\x84\xAA"
         "ey_path\":\"/svc/inputs/1\"}}],\"route\":{\"rule_\xC5\xBF"
         "et\":[{\"path\":\"/svc/inputs/2\"}]}}",
         {"/p/k", "/p/a"}},
        {R"({"outbounds":[{"tls":{"certificate_path":"/p/ca","client_certificate_path":"/p/c","client_key_path":"/p/k","ech":{"config_path":"/p/e"}}}]})",
         R"({"outbounds":[{"tls":{"certificate_path":"/svc/inputs/1","client_certificate_path":"/svc/inputs/2","client_key_path":"/svc/inputs/3","ech":{"config_path":"/svc/inputs/4"}}}]})",
         {"/p/ca", "/p/c", "/p/k", "/p/e"}},
        {R"({"inbounds":[{"tls":{"key_path":"/p/k","ech":{"key_path":"/p/k"}}}]})",
         R"({"inbounds":[{"tls":{"ech":{"key_path":"/svc/inputs/1"},"key_path":"/svc/inputs/2"}}]})",
         {"/p/k", "/p/k"}},
        {R"({"outbounds":[{"type":"ssh","private_key_path":"/p/id"}]})",
         R"({"outbounds":[{"private_key_path":"/svc/inputs/1","type":"ssh"}]})",
         {"/p/id"}},
        {R"({"dns":{"servers":[{"type":"hosts","path":["/etc/hosts","/p/h"]}]}})",
         R"({"dns":{"servers":[{"path":["/svc/inputs/1","/svc/inputs/2"],"type":"hosts"}]}})",
         {"/etc/hosts", "/p/h"}},
        {R"({"certificate":{"certificate_path":["/p/root.pem"]}})",
         R"({"certificate":{"certificate_path":["/svc/inputs/1"]}})",
         {"/p/root.pem"}},
        // Named like files, but none: left as they are.
        {R"({"outbounds":[{"type":"vless","transport":{"type":"ws","path":"/ws","headers":{"X-Path":"a"}}},{"type":"http","path":"/"}]})",
         R"({"outbounds":[{"transport":{"headers":{"X-Path":"a"},"path":"/ws","type":"ws"},"type":"vless"},{"path":"/","type":"http"}]})"},
        {R"({"dns":{"servers":[{"type":"https","path":"/dns-query"}]}})",
         R"({"dns":{"servers":[{"path":"/dns-query","type":"https"}]}})"},
        {R"({"route":{"rules":[{"process_path":["/usr/bin/a"]},{"type":"logical","rules":[{"process_path":"/b"}]}]}})",
         R"({"route":{"rules":[{"process_path":["/usr/bin/a"]},{"rules":[{"process_path":"/b"}],"type":"logical"}]}})"},
        {R"({"inbounds":[{"type":"hysteria2","masquerade":"https://example.com"}]})",
         R"({"inbounds":[{"masquerade":"https://example.com","type":"hysteria2"}]})"},
        // Refused.
        {R"({"route":{"rule_set":[{"path":"/unreadable/x"}]}})",
         R"(path: route.rule_set[0].path: "/unreadable/x": Permission denied (os error 13))"},
        {R"({"outbounds":[{"tls":{"key_path":5}}]})",
         "path: outbounds[0].tls.key_path: is not a string"},
        {R"({"log":{"output":"/a","Output":"/b"}})",
         R"(path: log.output: given twice, as "Output" and "output")"},
        {R"({"endpoints":[{"type":"tailscale","state_directory":"/etc"}]})",
         "path: endpoints[0].state_directory: not a member whose files the service can place"},
        {R"({"outbounds":[{"type":"vless","private_key_path":"/p/k"}]})",
         "path: outbounds[0].private_key_path: not a member whose files the service can place"},
        {R"({"services":[{"type":"derp","config_path":"/etc/derp.key"}]})",
         "path: services[0].config_path: not a member whose files the service can place"},
        {R"({"dns":{"servers":[{"type":"local","path":"/x"}]}})",
         "path: dns.servers[0].path: not a member whose files the service can place"},
        {R"({"inbounds":[{"type":"hysteria2","masquerade":"FILE:///etc"}]})",
         "path: inbounds[0].masquerade: sing-box would serve a local folder as root"},
        {R"({"inbounds":[{"type":"hysteria2","masquerade":{"type":"file","directory":"/etc"}}]})",
         "path: inbounds[0].masquerade.directory: not a member whose files the service can place"},
        {R"({"outbounds":[{"type":"direct"},{"Type":"tor","torrc":{"Log":"notice file /etc/x"}}]})",
         "path: outbounds[1]: a tor outbound runs the tor program as root with files of its own"},
    };
    for (const auto& c : cases) {
        copied.clear();
        auto r = adapt_singbox_config(c.in, files);
        EXPECT_EQ(r ? without_mark(*r) : r.error(), c.out) << c.in;
        EXPECT_EQ(copied, c.copies) << c.in;
    }
}

}  // namespace
