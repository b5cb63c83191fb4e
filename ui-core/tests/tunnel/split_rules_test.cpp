/*
 * Runs split rules over small configuration texts and compares the JSON that comes out, either
 * whole or at one path. The mode decides the route's final outbound and where listed entries go,
 * and the antifilter mode adds rule sets taken from an address, from local files or from a remote
 * fallback. Local sets depend on files present on disk, so a test creates them before applying the
 * rules. Most tests call the free function apply_split_rules; the error test uses ConfigEditor,
 * which carries one configuration through several edits. The last test covers
 * next_proxy_outbound_tag, which walks a list of outbounds on its own.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "temp_dir.hpp"
#include "velka/common/json.hpp"
#include "velka/core/tunnel/blocklist.hpp"
#include "velka/core/tunnel/config_edits.hpp"

namespace velka::core {
namespace {

namespace json = common::json;
using testing::TempProductDir;

// The three lists share one type, so swapping them at a call compiles without complaint: the order
// here is apps, domains, addresses, unlike the order of the members filled below.
SplitRules rules(std::string mode, std::vector<std::string> apps = {},
                 std::vector<std::string> domains = {}, std::vector<std::string> ips = {},
                 std::optional<std::string> url = std::nullopt) {
    return {.mode = std::move(mode),
            .domains = std::move(domains),
            .ips = std::move(ips),
            .apps = std::move(apps),
            .antifilter_url = std::move(url)};
}

// The third flag stands for af-dom and the first two cover itdog and af-ip, as the expected sets
// further down show.
constexpr BlocklistSources kAllSources{true, true, true};
constexpr BlocklistSources kNoSources{false, false, false};

// The value at a slash-separated path of members and array indexes.
json::Value at(const std::string& text, std::string_view path) {
    // Walks one token per turn: "/route/rules/1" becomes "route", "rules", then index 1. An array
    // token must be a number, since std::stoul throws on anything else.
    auto doc = json::parse_value(text);
    EXPECT_TRUE(doc.has_value()) << text;
    const json::Value* v = &*doc;
    while (v && !path.empty()) {
        path.remove_prefix(1);
        // The last token has no slash after it, so find gives npos and the minimum turns that into
        // the rest of the path.
        const auto end = std::min(path.find('/'), path.size());
        const std::string token(path.substr(0, end));
        path.remove_prefix(end);
        if (const auto* a = v->as_array()) {
            const auto i = std::stoul(token);
            v = i < a->size() ? &(*a)[i] : nullptr;
        } else {
            v = v->find(token);
        }
    }
    // Returns a copy because v points into doc, which ends with this call. A missing step gives a
    // marker string, so a comparison fails readably instead of dereferencing null.
    return v ? *v : json::Value("<missing>");
}

std::string dump(const json::Value& v) {
    // Sorted keys make the text independent of member order, so expected strings must list their
    // members in ascending order too.
    return json::to_string(v, json::KeyOrder::Ascending);
}

class SplitRulesTest : public ::testing::Test {
  protected:
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // rules are applied.
    void touch_rule_set(std::string_view id) { std::ofstream(rule_set_path(id)) << "{}"; }
    std::string local_set(std::string_view id) {
        // Members are spelled in the order dump writes them, and the path goes in unescaped, so it
        // must hold nothing JSON would escape.
        return R"({"format":"source","path":")" + rule_set_path(id).string() + R"(","tag":")" +
               std::string(id) + R"(","type":"local"})";
    }
    std::string remote_set(std::string_view tag, std::string_view url, std::string_view detour) {
        return R"({"download_detour":")" + std::string(detour) + R"(","format":"binary","tag":")" +
               std::string(tag) + R"(","type":"remote","update_interval":"1d","url":")" +
               std::string(url) + R"("})";
    }
    // Expected only where a remote set is used; local sets alone add no cache setting.
    std::string cache_setting() {
        return R"({"enabled":true,"path":")" + singbox_cache_path().string() + R"("})";
    }

    TempProductDir dir;
};

TEST_F(SplitRulesTest, NothingToDoGivesTheInputBackByteForByte) {
    // Text that is not JSON comes back without an error, which shows that these cases return
    // before parsing. Modes match by exact case, so "Include" with an app listed does nothing, and
    // "include" or "exclude" with empty lists does nothing either.
    const std::string text = "not json";
    const SplitRules cases[] = {rules("exclude"),        rules("include"),
                                rules("Include", {"a"}), rules("off", {"a"}),
                                rules("", {}, {"x.ru"}), rules("ANTIFILTER")};
    for (const auto& r : cases) {
        SCOPED_TRACE(r.mode);
        auto out = apply_split_rules(text, r, kAllSources);
        ASSERT_TRUE(out.has_value()) << out.error();
        EXPECT_EQ(*out, text);
    }
    // The odd spacing would vanish if the configuration were parsed and written back.
    auto spaced = apply_split_rules(R"({ "route" : { } })", rules("exclude"), kAllSources);
    EXPECT_EQ(*spaced, R"({ "route" : { } })");
}

TEST_F(SplitRulesTest, ListedEntriesGoToTheRuleTarget) {
    // The two modes mirror each other: include sends unlisted traffic direct and the entries to
    // the old final "p1", while exclude keeps "p1" as final and sends the entries direct.
    auto include = apply_split_rules(R"({"route":{"final":"p1"}})",
                                     rules("include", {}, {}, {"10.0.0.0/8"}), kAllSources);
    ASSERT_TRUE(include.has_value()) << include.error();
    EXPECT_EQ(*include, R"({"route":{"final":"direct","rules":[{"action":"sniff"},)"
                        R"({"action":"route","ip_cidr":["10.0.0.0/8"],"outbound":"p1"}]}})");

    auto exclude = apply_split_rules(R"({"route":{"final":"p1","rules":[]}})",
                                     rules("exclude", {"a"}), kAllSources);
    ASSERT_TRUE(exclude.has_value()) << exclude.error();
    EXPECT_EQ(*exclude, R"({"route":{"final":"p1","rules":[{"action":"sniff"},)"
                        R"({"action":"route","outbound":"direct","process_name":["a"]}]}})");

    // Entries are used as decoded, duplicates and oddities included; the writer escapes them.
    auto all =
        apply_split_rules(R"({"route":{"final":"p1"}})",
                          rules("include", {"a.exe", "a.exe"}, {"\"}]"}, {" x "}), kAllSources);
    ASSERT_TRUE(all.has_value()) << all.error();
    EXPECT_EQ(
        dump(at(*all, "/route/rules")),
        R"([{"action":"sniff"},{"action":"route","outbound":"p1","process_name":["a.exe","a.exe"]},)"
        R"({"action":"route","domain_suffix":["\"}]"],"outbound":"p1"},)"
        R"({"action":"route","ip_cidr":[" x "],"outbound":"p1"}])");
}

TEST_F(SplitRulesTest, TheVpnTagComesFromTheFinalOutbound) {
    // Index 1 is the first added rule, behind the sniff rule at 0. A missing or non-string final
    // falls back to "VPN-SUB", but an empty string is still a string and is used as it is.
    auto missing = apply_split_rules(R"({"route":{}})", rules("include", {"a"}), kAllSources);
    EXPECT_EQ(dump(at(*missing, "/route/rules/1/outbound")), R"("VPN-SUB")");
    auto number =
        apply_split_rules(R"({"route":{"final":5}})", rules("include", {"a"}), kAllSources);
    EXPECT_EQ(dump(at(*number, "/route/rules/1/outbound")), R"("VPN-SUB")");
    auto empty =
        apply_split_rules(R"({"route":{"final":""}})", rules("include", {"a"}), kAllSources);
    EXPECT_EQ(dump(at(*empty, "/route/rules/1/outbound")), R"("")");
}

TEST_F(SplitRulesTest, ErrorsLeaveTheConfigurationAsItWas) {
    struct Case {
        const char* config;
        const char* error;
    };
    const Case cases[] = {
        {R"({"outbounds":[]})", "no route section"},
        {R"({"route":"x"})", "no route section"},
        {R"({"route":{"final":"p1","rules":{}}})", "rules not array"},
        {R"([1])", "no route section"},
        {"{", "parse: EOF while parsing an object at line 1 column 1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.config);
        ConfigEditor editor(c.config);
        auto applied = editor.apply_split_rules(rules("include", {"a"}), kAllSources);
        ASSERT_FALSE(applied.has_value());
        EXPECT_EQ(applied.error(), c.error);
        EXPECT_FALSE(editor.written());
        // Since nothing was written, the text is the input itself, even for "{", which never
        // parsed.
        EXPECT_EQ(std::move(editor).text(), c.config);
    }
    // "final" would be set before the rules are looked at; the failed edit leaves no trace even
    // when a later edit writes the configuration back.
    ConfigEditor editor(R"({"route":{"final":"p1","rules":{}},"inbounds":[{"type":"tun"}],)"
                        R"("endpoints":[{"type":"wireguard","mtu":1380}]})");
    // The antifilter mode would turn final into "direct", so a leftover of the failed edit would
    // show in the text below, where final must still be "p1".
    EXPECT_FALSE(editor.apply_split_rules(rules("antifilter"), kAllSources).has_value());
    // This edit succeeds and gives the tun inbound the endpoint's mtu of 1380, which forces the
    // configuration to be written out.
    editor.cap_tun_mtu();
    EXPECT_EQ(
        std::move(editor).text(),
        R"({"endpoints":[{"mtu":1380,"type":"wireguard"}],"inbounds":[{"mtu":1380,"type":"tun"}],)"
        R"("route":{"final":"p1","rules":{}}})");
}

TEST_F(SplitRulesTest, RouteRulesGiveWayButOtherActionsStaySniffingFirst) {
    const std::string config =
        R"({"route":{"final":"p1","rules":[{"action":"route","outbound":"x"},)"
        R"({"action":"hijack-dns","protocol":"dns"},{"action":"sniff","timeout":"1s"},{"outbound":"y"},)"
        R"("junk",{"action":"sniff"}]}})";
    // Of the six rules, the route rule, the one without an action and the "junk" string are
    // dropped. The first sniff moves to the front with its timeout, so no plain one is added; the
    // second sniff stays behind hijack-dns, and the new rule goes last.
    auto out = apply_split_rules(config, rules("include", {}, {"ru"}), kAllSources);
    ASSERT_TRUE(out.has_value()) << out.error();
    EXPECT_EQ(dump(at(*out, "/route/rules")),
              R"([{"action":"sniff","timeout":"1s"},{"action":"hijack-dns","protocol":"dns"},)"
              R"({"action":"sniff"},{"action":"route","domain_suffix":["ru"],"outbound":"p1"}])");
}

TEST_F(SplitRulesTest, AntifilterUsesTheUsersListOrTheEnabledSources) {
    const std::string config = R"({"route":{"final":"p1"}})";
    // Both files exist from the start, so the custom address below has to win over usable local
    // sets.
    touch_rule_set("itdog");
    touch_rule_set("af-ip");

    // The user's own list wins whatever files exist.
    auto own =
        apply_split_rules(config, rules("antifilter", {}, {}, {}, "https://h/x.srs"), kAllSources);
    ASSERT_TRUE(own.has_value()) << own.error();
    EXPECT_EQ(dump(at(*own, "/route/rule_set")),
              "[" + remote_set("ru-blocked-custom", "https://h/x.srs", "p1") + "]");
    EXPECT_EQ(
        dump(at(*own, "/route/rules")),
        R"([{"action":"sniff"},{"action":"route","outbound":"p1","rule_set":["ru-blocked-custom"]}])");
    EXPECT_EQ(dump(at(*own, "/experimental/cache_file")), cache_setting());
    EXPECT_EQ(dump(at(*own, "/route/final")), R"("direct")");

    // A list address that is not http(s) is ignored: the sources are used, and every enabled
    // source with its file is a local set only.
    for (const char* url : {"ftp://h/x", "htt"}) {
        auto sources = apply_split_rules(config, rules("antifilter", {}, {}, {}, url),
                                         BlocklistSources{true, true, false});
        ASSERT_TRUE(sources.has_value()) << sources.error();
        EXPECT_EQ(dump(at(*sources, "/route/rule_set")),
                  "[" + local_set("itdog") + "," + local_set("af-ip") + "]");
        EXPECT_EQ(dump(at(*sources, "/route/rules/1/rule_set")), R"(["itdog","af-ip"])");
        EXPECT_EQ(dump(at(*sources, "/experimental")), R"("<missing>")");
    }
}

TEST_F(SplitRulesTest, AMissingItdogFileFallsBackToTheRemoteSetOthersAreLeftOut) {
    // No file is created here, so itdog turns into a remote set downloaded through "p1", and
    // af-ip, though enabled, disappears. The existing "a" must survive beside the added
    // cache_file.
    auto out = apply_split_rules(R"({"route":{"final":"p1"},"experimental":{"a":1}})",
                                 rules("antifilter"), BlocklistSources{true, true, false});
    ASSERT_TRUE(out.has_value()) << out.error();
    EXPECT_EQ(dump(at(*out, "/route/rule_set")),
              "[" + remote_set("itdog", itdog_rule_set_url(), "p1") + "]");
    EXPECT_EQ(dump(at(*out, "/experimental")), R"({"a":1,"cache_file":)" + cache_setting() + "}");

    // "experimental" of another kind gets no cache setting, and that is no error.
    auto text =
        apply_split_rules(R"({"route":{},"experimental":"x"})", rules("antifilter"), kAllSources);
    ASSERT_TRUE(text.has_value()) << text.error();
    EXPECT_EQ(dump(at(*text, "/experimental")), R"("x")");
}

TEST_F(SplitRulesTest, AntifilterWithoutAnySourceStillRoutesDirectAndReducesTheRules) {
    const std::string config =
        R"({"route":{"final":"p1","rule_set":[{"tag":"own"}],"rules":[{"action":"route"},{"action":"hijack-dns"}]}})";
    // With no set to refer to, no rule_set rule is added and the user's own set stays. The rules
    // are still reduced: the route rule goes, hijack-dns stays and a sniff rule is put in front.
    auto out = apply_split_rules(config, rules("antifilter"), kNoSources);
    ASSERT_TRUE(out.has_value()) << out.error();
    EXPECT_EQ(*out, R"({"route":{"final":"direct","rule_set":[{"tag":"own"}],)"
                    R"("rules":[{"action":"sniff"},{"action":"hijack-dns"}]}})");
}

TEST_F(SplitRulesTest, NewRuleSetsFollowAnExistingListAndReplaceAnythingElse) {
    touch_rule_set("af-dom");
    const BlocklistSources dom_only{false, false, true};
    auto appended = apply_split_rules(R"({"route":{"rule_set":[{"tag":"own"}]}})",
                                      rules("antifilter"), dom_only);
    EXPECT_EQ(dump(at(*appended, "/route/rule_set")),
              R"([{"tag":"own"},)" + local_set("af-dom") + "]");
    // An object is not a list that can be appended to, so the new list takes its place and the
    // "own" tag is lost.
    auto replaced =
        apply_split_rules(R"({"route":{"rule_set":{"tag":"own"}}})", rules("antifilter"), dom_only);
    EXPECT_EQ(dump(at(*replaced, "/route/rule_set")), "[" + local_set("af-dom") + "]");
    // The domain and address rules come before the rule-set rule.
    auto order = apply_split_rules(R"({"route":{"final":"p1"}})",
                                   rules("antifilter", {"a"}, {"d"}, {"1.2.3.4"}), dom_only);
    // Index 4 follows from the order: sniff 0, apps 1, domains 2, addresses 3, rule set 4.
    EXPECT_EQ(dump(at(*order, "/route/rules/4")),
              R"({"action":"route","outbound":"p1","rule_set":["af-dom"]})");
    EXPECT_EQ(dump(at(*order, "/route/rules/3/ip_cidr")), R"(["1.2.3.4"])");
}

TEST_F(SplitRulesTest, NextProxyOutboundTagSkipsNonProxiesAndUntagged) {
    auto outbounds = json::parse_value(
        R"([{"type":"direct","tag":"d"},{"type":"vless","tag":"v"},{"type":"selector","tag":"s"},)"
        R"({"tag":"n"},{"type":"vless"},{"type":5,"tag":"t"},"x",{"type":"dns","tag":"q"}])");
    ASSERT_TRUE(outbounds.has_value());
    // The span only views the parsed array, so outbounds must outlive it. Each call takes it by
    // reference and moves its start past the outbound it returns.
    std::span<const json::Value> cursor(*outbounds->as_array());
    EXPECT_EQ(next_proxy_outbound_tag(cursor), "v");
    // Two of the eight entries are used up: the direct one that was skipped and "v" itself.
    EXPECT_EQ(cursor.size(), 6u);
    // A missing type, or one that is not a string as with "t" next, does not rule an outbound out;
    // a missing tag does.
    EXPECT_EQ(next_proxy_outbound_tag(cursor), "n");
    EXPECT_EQ(next_proxy_outbound_tag(cursor), "t");
    // The "x" string and the dns outbound are passed over, which leaves the cursor empty; calling
    // again on an empty cursor is allowed and gives nothing.
    EXPECT_EQ(next_proxy_outbound_tag(cursor), std::nullopt);
    EXPECT_TRUE(cursor.empty());
    EXPECT_EQ(next_proxy_outbound_tag(cursor), std::nullopt);
}

}  // namespace
}  // namespace velka::core
