/*
 * Feeds JSON text to adapt_singbox_config and compares the adapted text, or the error, with exact
 * strings, so a change in key order, spacing or wording fails a case. Each call takes a
 * ConfigPolicy, which supplies sing-box's working folder, a callback that copies a file in and
 * returns the copy's path, a callback for notes and the run's mark. The earlier tests use a policy
 * that fails every copy, while the last one records copies and notes in lists its cases share,
 * cleared before each call.
 */
#include "velka/service/singbox_config.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "velka/common/json_value.hpp"

using velka::service::adapt_singbox_config;
using velka::service::ConfigPolicy;

namespace {

// A run's mark, as the service gives one (0x564b1234).
const ConfigPolicy kNoFiles{"/svc/sing-box",
                            [](const std::string&) {
                                // Fails every copy, so a configuration that names a file to be
                                // read would come back as an error. None of the inputs used with
                                // this policy needs a file.
                                return std::expected<std::string, std::string>(
                                    std::unexpected(std::string("no copies here")));
                            },
                            {},
                            velka::service::kSingboxMarkTag | 0x1234};

// A wireguard endpoint decides how a tun inbound is set: with one, the stack is gvisor and
// strict_route is false; without one, they are system and true. The mark is written in decimal, so
// 0x564b1234 shows as 1447760436 in route, which is created when the input has none.
TEST(AdaptSingboxConfig, RewritesTheTunnelForThisMachine) {
    struct Case {
        const char* name;
        const char* in;
        // Compared byte for byte, so members must be written sorted and without spaces, while
        // array elements keep their input order.
        const char* out;
    };
    // A given detour is overwritten: "proxy" becomes "wg-out" in the first case. The outbound of
    // that name is appended only to an outbounds array that exists and lacks it, so the third case
    // ends with the detour alone. Matching needs the right JSON type: "route":[1] is kept and gets
    // no mark, and an inbounds object is not searched for a tun. 18446744073709551615 is the
    // largest unsigned 64-bit value and would lose digits if numbers passed through a double.
    const Case cases[] = {
        {"wireguard: gvisor, no strict route, wg-out added and used as detour",
         R"({"inbounds":[{"type":"tun","platform":{"x":1},"override_android_vpn":true,"stack":"mixed"},{"type":"mixed"}],
             "outbounds":[{"type":"vless","tag":"proxy"}],
             "endpoints":[{"type":"wireguard","detour":"proxy"},{"type":"other"}],
             "route":{"override_android_vpn":true,"final":"proxy"}})",
         R"({"endpoints":[{"detour":"wg-out","type":"wireguard"},{"type":"other"}],)"
         R"("inbounds":[{"interface_name":"VelkaVPN","stack":"gvisor","strict_route":false,"type":"tun"},{"type":"mixed"}],)"
         R"("outbounds":[{"tag":"proxy","type":"vless"},{"domain_strategy":"ipv4_only","tag":"wg-out","type":"direct"}],)"
         R"("route":{"default_mark":1447760436,"final":"proxy"}})"},
        {"wireguard with wg-out present: no second one",
         R"({"outbounds":[{"tag":"wg-out","type":"direct"}],"endpoints":[{"type":"wireguard"}]})",
         R"({"endpoints":[{"detour":"wg-out","type":"wireguard"}],"outbounds":[{"tag":"wg-out","type":"direct"}],"route":{"default_mark":1447760436}})"},
        {"wireguard without outbounds: detour only",
         R"({"endpoints":[{"type":"wireguard"}],"inbounds":[{"type":"tun"}]})",
         R"({"endpoints":[{"detour":"wg-out","type":"wireguard"}],"inbounds":[{"interface_name":"VelkaVPN","stack":"gvisor","strict_route":false,"type":"tun"}],"route":{"default_mark":1447760436}})"},
        {"no wireguard: system stack, strict route, rest untouched",
         R"({"inbounds":[{"type":"tun"}],"outbounds":[{"type":"vless"}],"endpoints":[{"type":"other"}]})",
         R"({"endpoints":[{"type":"other"}],"inbounds":[{"interface_name":"VelkaVPN","stack":"system","strict_route":true,"type":"tun"}],"outbounds":[{"type":"vless"}],"route":{"default_mark":1447760436}})"},
        {"keys sorted, whitespace dropped, later duplicate wins",
         "{ \"b\" : 1,\n \"a\" : { \"z\": 2, \"y\": 3 }, \"b\": 4 }",
         R"({"a":{"y":3,"z":2},"b":4,"route":{"default_mark":1447760436}})"},
        {"numbers and text kept", R"({"n":-5,"u":18446744073709551615,"f":1.5,"s":"ю\"\n"})",
         R"({"f":1.5,"n":-5,"route":{"default_mark":1447760436},"s":"ю\"\n","u":18446744073709551615})"},
        {"odd shapes do not match",
         R"({"inbounds":{"type":"tun"},"endpoints":"wireguard","route":[1]})",
         R"({"endpoints":"wireguard","inbounds":{"type":"tun"},"route":[1]})"},
        {"root not an object", "[3,1]", "[3,1]"},
    };
    for (const auto& c : cases) {
        auto r = adapt_singbox_config(c.in, kNoFiles);
        ASSERT_TRUE(r) << c.name << ": " << r.error();
        EXPECT_EQ(r->text, c.out) << c.name;
    }
}

// The kill switch lets out the tunnel's link by its name and sing-box's traffic by the mark of its
// run: both are the service's, under whatever spelling the client sent them (sing-box reads any),
// and never given twice.
TEST(AdaptSingboxConfig, TheLinkNameAndTheMarkAreTheServices) {
    // In the second case only the name and the mark change: under the spellings Inbounds and TYPE
    // the tun gets no stack or strict_route, yet its Interface_Name is still replaced. An existing
    // key keeps its spelling and takes the new value, so no second default_mark appears beside it.
    // The bytes E2 84 AA are KELVIN SIGN, which folds to k. A mixed inbound keeps eth0, because
    // only a tun's link is renamed.
    const std::pair<const char*, const char*> cases[] = {
        {R"({"inbounds":[{"type":"tun","interface_name":"eth0"}],"route":{"default_mark":1}})",
         R"({"inbounds":[{"interface_name":"VelkaVPN","stack":"system","strict_route":true,"type":"tun"}],"route":{"default_mark":1447760436}})"},
        {R"({"Inbounds":[{"TYPE":"tun","Interface_Name":"eth0"}],"Route":{"Default_Mark":1,"final":"x"}})",
         R"({"Inbounds":[{"Interface_Name":"VelkaVPN","TYPE":"tun"}],"Route":{"Default_Mark":1447760436,"final":"x"}})"},
        {"{\"route\":{\"default_mar\xE2\x84\xAA\":1}}",
         "{\"route\":{\"default_mar\xE2\x84\xAA\":1447760436}}"},
        {R"({"inbounds":[{"type":"mixed","interface_name":"eth0"}]})",
         R"({"inbounds":[{"interface_name":"eth0","type":"mixed"}],"route":{"default_mark":1447760436}})"},
    };
    for (const auto& [in, out] : cases) {
        auto r = adapt_singbox_config(in, kNoFiles);
        EXPECT_EQ(r ? r->text : r.error(), out) << in;
    }
}

TEST(AdaptSingboxConfig, TextThatIsNotJsonIsAParseError) {
    // The brackets are balanced, so only the depth can make this text fail.
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    for (const std::string& text : {std::string(""), std::string("{"), std::string("{} x"),
                                    std::string("{\"a\":\xff\"}"), deep}) {
        auto r = adapt_singbox_config(text, kNoFiles);
        ASSERT_FALSE(r) << text.substr(0, 10);
        // The prefix separates text that cannot be read from a configuration that was read and
        // then refused, whose error starts with "path: ".
        EXPECT_TRUE(r.error().starts_with("parse: ")) << r.error();
    }
    // Balanced nesting of 127 arrays is still accepted, so the depth limit lies between this and
    // the 100000 refused above.
    EXPECT_TRUE(adapt_singbox_config(std::string(127, '[') + std::string(127, ']'), kNoFiles));
    // The message says where, without quoting the configuration's text.
    const auto r = adapt_singbox_config(R"({"private_key":"secret-)"
                                        "\x01"
                                        R"("})",
                                        kNoFiles);
    // JSON requires control characters in strings to be escaped, so the raw byte 01 makes the text
    // invalid. It sits in an ordinary literal between two raw ones, because a raw literal would
    // keep the escape as four characters.
    ASSERT_FALSE(r);
    // Parsing fails right after "secret-", so a message that echoed the text near the error would
    // contain it.
    EXPECT_EQ(r.error().find("secret"), std::string::npos) << r.error();
    EXPECT_NE(r.error().find("column"), std::string::npos) << r.error();
}

// A rule by program makes sing-box read its user's /proc to find a connection's program, so the
// service must tell one wherever sing-box would find it, however spelled: it decides who sing-box
// runs as. A member of that name outside a rule, or a rule sing-box takes for none, is no such
// rule.
TEST(AdaptSingboxConfig, TellsARuleByProgramWhereverSingboxFindsOne) {
    // A member counts only when it asks for something: an empty list, null and find_process false
    // do not, nor does the user of an outbound. Rules nested in a logical rule or in an inline
    // rule set are searched too. In the last case the name of the rule set's file has no say.
    const std::pair<const char*, bool> cases[] = {
        {R"({"route":{"rules":[{"domain_suffix":["example.com"],"outbound":"direct"}]}})", false},
        {R"({"route":{"rules":[{"process_name":["curl"],"outbound":"direct"}]}})", true},
        {R"({"Route":{"Rules":[{"Process_Name":"curl"}]}})", true},
        {R"({"route":{"rules":[{"process_path":["/usr/bin/curl"]}]}})", true},
        {R"({"dns":{"rules":[{"process_path_regex":["^/usr/bin/.+"]}]}})", true},
        {R"({"route":{"rules":[{"type":"logical","rules":[{"package_name":["a.b"]}]}]}})", true},
        {R"({"route":{"rule_set":[{"type":"inline","rules":[{"user":["bob"]}]}]}})", true},
        {R"({"route":{"rules":[{"user_id":[1000]}]}})", true},
        {R"({"route":{"find_process":true}})", true},
        {R"({"route":{"find_process":false}})", false},
        {R"({"route":{"rules":[{"process_name":[],"user_id":null,"outbound":"direct"}]}})", false},
        {R"({"outbounds":[{"type":"ssh","user":"root"}],"inbounds":[{"process_name":"x"}]})",
         false},
        {R"({"route":{"rule_set":[{"type":"local","path":"/rules/by-program.srs"}]}})", false},
    };
    // Answers each copy request with the path it was given, so the case with a local rule set
    // succeeds without a real file. With kNoFiles it would fail before finds_programs was
    // compared.
    const ConfigPolicy copies{
        "/svc/sing-box",
        [](const std::string& source) { return std::expected<std::string, std::string>(source); },
        {}};
    for (const auto& [in, finds_programs] : cases) {
        auto r = adapt_singbox_config(in, copies);
        ASSERT_TRUE(r) << in << ": " << r.error();
        EXPECT_EQ(r->finds_programs, finds_programs) << in;
    }
}

// The configuration without the mark every configuration gets (shown above), so that the cases
// below show only where its files went.
std::string without_mark(const std::string& adapted) {
    // Works on the parsed value rather than on the string, since the mark's place in the text
    // depends on the other keys of route.
    auto root = velka::common::json::parse_value(adapted);
    auto* members = root ? root->as_object() : nullptr;
    if (!members) return adapted;
    std::erase_if(*members, [](velka::common::json::Member& m) {
        // Only these two spellings of route occur in the cases below. For a route that is not an
        // object as_object gives null, and the member is kept.
        auto* route = m.key == "route" || m.key == "Route" ? m.value.as_object() : nullptr;
        if (!route) return false;
        std::erase_if(*route, [](const auto& r) { return r.key == "default_mark"; });
        // True removes route itself once the mark was its only member, so a case about log alone
        // can expect {"log":{"level":"info"}} with no empty route.
        return route->empty();
    });
    return velka::common::json::to_string(*root, velka::common::json::KeyOrder::Ascending);
}

// Every member that names a file, matched as sing-box matches names: what sing-box writes goes
// to its working folder, what it reads is copied in, names that are no files stay, what would
// reach beyond the tunnel is dropped, turned off or refused, and anything the service cannot
// place is refused.
TEST(ConfigPaths, EachFileMemberIsPlacedOrRefused) {
    // Both lists are filled through references held by the callbacks of the policy below, so they
    // must outlive it.
    std::vector<std::string> copied;
    std::vector<std::string> notes;
    const ConfigPolicy files{"/svc/sing-box",
                             [&copied](const std::string& source) {
                                 // Fails before the source is recorded, so the case with such a
                                 // path expects no copies. The text returned here reappears in the
                                 // error, after the member's path and the quoted file name.
                                 if (source.starts_with("/unreadable"))
                                     return std::expected<std::string, std::string>(std::unexpected(
                                         std::string("Permission denied (os error 13)")));
                                 // Recorded first, because the size after this step numbers the
                                 // copy: the first source becomes /svc/inputs/1, and a file named
                                 // twice gets two numbers.
                                 copied.push_back(source);
                                 return std::expected<std::string, std::string>(
                                     "/svc/inputs/" + std::to_string(copied.size()));
                             },
                             [&notes](std::string_view note) { notes.emplace_back(note); }};
    struct Case {
        std::string in;
        std::string out;  // the adapted text, or the error
        // In the order the copies were asked for. A case that leaves this out must copy nothing.
        std::vector<std::string> copies = {};
        std::vector<std::string> notes = {};
    };
    // Follows the member's path as the input spells it, such as NTP.Write_To_System. A member that
    // is already false gives no note, while the number 1 is replaced by false and gives one.
    const std::string off = ": turned off: the tunnel does not set the machine's clock";
    // The type beside a member decides what it means: path is a file in a hosts DNS server, part
    // of a URL in an https one and refused in a local one. log.output is removed rather than
    // redirected, and an empty cache path stays empty. Copies are numbered in input order although
    // the output is sorted, so a tls key_path gets 1 and its ech.key_path, printed first, gets 2.
    // Literals are split after the folded letters because the e that follows would be read as
    // another hex digit.
    const Case cases[] = {
        // Written or served by sing-box: its working folder, whatever the spelling.
        {R"({"log":{"level":"info","output":"/etc/velka.log"}})", R"({"log":{"level":"info"}})"},
        {R"({"Log":{"OUTPUT":"/etc/velka.log"}})", R"({"Log":{}})"},
        {R"({"experimental":{"cache_file":{"enabled":true,"path":"/home/u/cache.db"}}})",
         R"({"experimental":{"cache_file":{"enabled":true,"path":"/svc/sing-box/cache.db"}}})"},
        {R"({"Experimental":{"Cache_File":{"Path":"/etc/x"}}})",
         R"({"Experimental":{"Cache_File":{"Path":"/svc/sing-box/cache.db"}}})"},
        // No controller UI: nothing is downloaded into one and unpacked.
        {R"({"experimental":{"clash_api":{"external_controller":"127.0.0.1:9090","External_UI":"/","external_ui_download_url":"http://127.0.0.1:8000/ui.zip","External_UI_Download_Detour":"direct"}}})",
         R"({"experimental":{"clash_api":{"external_controller":"127.0.0.1:9090"}}})"},
        // The clock stays the machine's, whatever the spelling; the log says so.
        {R"({"ntp":{"enabled":true,"server":"127.0.0.1","write_to_system":true}})",
         R"({"ntp":{"enabled":true,"server":"127.0.0.1","write_to_system":false}})",
         {},
         {"ntp.write_to_system" + off}},
        {R"({"NTP":{"Write_To_System":1}})",
         R"({"NTP":{"Write_To_System":false}})",
         {},
         {"NTP.Write_To_System" + off}},
        {R"({"ntp":{"write_to_system":false}})", R"({"ntp":{"write_to_system":false}})"},
        {R"({"route":{"geoip":{"path":"/etc/cron.d/g"},"geosite":{"path":"/etc/cron.d/s"}}})",
         R"({"route":{"geoip":{"path":"/svc/sing-box/geoip.db"},"geosite":{"path":"/svc/sing-box/geosite.db"}}})"},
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
         "ey_path\":\"/svc/inputs/2\"}}],\"route\":{\"rule_\xC5\xBF"
         "et\":[{\"path\":\"/svc/inputs/1\"}]}}",
         {"/p/a", "/p/k"}},
        {R"({"outbounds":[{"tls":{"certificate_path":"/p/ca","client_certificate_path":"/p/c","client_key_path":"/p/k","ech":{"config_path":"/p/e"}}}]})",
         R"({"outbounds":[{"tls":{"certificate_path":"/svc/inputs/1","client_certificate_path":"/svc/inputs/2","client_key_path":"/svc/inputs/3","ech":{"config_path":"/svc/inputs/4"}}}]})",
         {"/p/ca", "/p/c", "/p/k", "/p/e"}},
        {R"({"inbounds":[{"tls":{"key_path":"/p/k","ech":{"key_path":"/p/k"}}}]})",
         R"({"inbounds":[{"tls":{"ech":{"key_path":"/svc/inputs/2"},"key_path":"/svc/inputs/1"}}]})",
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
         R"(path: log.Output: given twice, as "output" and "Output")"},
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
        {R"({"inbounds":[{"tls":{"acme":{"data_directory":"/etc"}}}]})",
         "path: inbounds[0].tls.acme: certificates obtained through ACME are not supported"},
        {R"({"outbounds":[{"type":"vless","TLS":{"ACME":{}}}]})",
         "path: outbounds[0].TLS.ACME: certificates obtained through ACME are not supported"},
        // Named like files, and no rule says what they are.
        {R"({"services":[{"type":"derp","mesh_psk_file":"/etc/derp.psk"}]})",
         "path: services[0].mesh_psk_file: not a member whose files the service can place"},
        {R"({"route":{"dhcp_lease_files":["/var/lib/dhcp/dhcpd.leases"]}})",
         "path: route.dhcp_lease_files: not a member whose files the service can place"},
        {R"({"experimental":{"cache_file":{"enabled":true},"Some_File":"/etc/x"}})",
         "path: experimental.Some_File: not a member whose files the service can place"},
    };
    for (const auto& c : cases) {
        // Entries left from the previous case would shift the numbers of this one's copies.
        copied.clear();
        notes.clear();
        // Errors spell the place as the input does and count array elements from zero, so the
        // second outbound is outbounds[1]. A member given twice is named by its second spelling.
        auto r = adapt_singbox_config(c.in, files);
        EXPECT_EQ(r ? without_mark(r->text) : r.error(), c.out) << c.in;
        // Checked for refused inputs too: the private_key_path of a vless outbound, for one, must
        // be refused without having been copied.
        EXPECT_EQ(copied, c.copies) << c.in;
        // Turning off the clock setting is the only change among these cases that leaves a note.
        EXPECT_EQ(notes, c.notes) << c.in;
    }
}

}  // namespace
