// The connect's chain on one editor against the chain of text functions, each of which parses
// and writes on its own: the results must be the same bytes.

#include <gtest/gtest.h>

#include <fstream>

#include "temp_dir.hpp"
#include "velka/core/local_files.hpp"
#include "velka/core/tunnel/blocklist.hpp"
#include "velka/core/tunnel/config_cache.hpp"
#include "velka/core/tunnel/config_edits.hpp"
#include "velka/core/tunnel/settings_store.hpp"
#include "velka/platform/testing/fake_host_resolver.hpp"

namespace velka::core {
namespace {

using testing::TempProductDir;
using Family = platform::IpAddress::Family;

// The steps one by one through the text functions.
std::string stepwise(std::string text, const std::optional<std::string>& split,
                     const ConnectEditInputs& in, std::vector<std::string>& log) {
    // Rules that do not decode count as no rules, and the remaining steps still run.
    if (split) {
        if (auto rules = common::json::decode<SplitRules>(*split)) {
            // When the rules cannot be applied, the text from before stays whole. The editor has
            // to match this by leaving no half-made change behind, such as a `final` already set.
            if (auto edited = apply_split_rules(text, *rules, load_blocklist_sources()))
                text = std::move(*edited);
        }
    }
    text = cap_tun_mtu(std::move(text));
    // Settings that cannot be read make `value()` throw, so the comparison fails loudly instead of
    // going on without them.
    const auto settings = load_settings().value();
    if (settings.wg_mtu) text = apply_wg_mtu(std::move(text), *settings.wg_mtu);
    if (settings.wg_keepalive) text = apply_wg_keepalive(std::move(text), *settings.wg_keepalive);
    if (in.prefer == "mobile") text = rewrite_mobile_dns(std::move(text));
    // An empty optional differs from both literals, so a connect without a preference also has its
    // hosts pinned.
    if (in.prefer != "wg" && in.prefer != "awg") {
        // The hosts are collected from the text as edited so far, so this has to stay behind the
        // steps above. Lines from resolving go into the log before those from applying, and the
        // order is compared too.
        const auto pins = resolve_dns_pins(collect_outbound_hosts(text), *in.resolver,
                                           [&](std::string_view l) { log.emplace_back(l); });
        auto [pinned, lines] = apply_dns_pins(std::move(text), pins);
        text = std::move(pinned);
        log.insert(log.end(), lines.begin(), lines.end());
    }
    return text;
}

// The two large numbers in the first text are the biggest unsigned 64-bit value and the one after
// it, and `u` is the smallest signed one. They show up any difference in how numbers are read and
// written back.
const char* const kConfigs[] = {
    // Keys out of order, blanks, numbers of every kind, escapes and a repeated key.
    R"({ "route" : {"rules":[{"action":"route"},{"action":"hijack-dns"}], "final":"p1"},
        "outbounds":[{"type":"vless","tag":"p1","server":"a.example","tls":{"enabled":true}},
                     {"type":"vless","tag":"p2","server":"b.example","transport":{"type":"tcp"}},
                     {"type":"direct","tag":"direct"}],
        "dns":{"servers":[{"address":"local"},{"address":"8.8.8.8","detour":"p1"}]},
        "inbounds":[{"type":"tun","mtu":9000,"x":1.5e300,"y":-0,"z":1e16,"w":18446744073709551615,
                     "v":18446744073709551616,"u":-9223372036854775808,"t":0.1}],
        "endpoints":[{"type":"wireguard","mtu":1380,"peers":[{}]}],
        "note":"caf\u00e9 \/ \ud83d\ude00", "note":"twice" })",
    // Nothing any step changes for WireGuard, and still JSON.
    R"({ "outbounds" : [ ] , "route" : { } })",
    // Split rules fail after "final" would have been set.
    R"({"route":{"final":"p1","rules":{"x":1}},"outbounds":[{"type":"vless","server":"a.example"}]})",
    "not json at all",
    R"([1,2,3])",
};

// The null pointer stands for a connect that names no preference.
const char* const kPrefers[] = {nullptr, "wg", "awg", "mobile", "vless"};

// The third text names programs and no addresses, the fourth has a mode and nothing to apply it
// to, and the last repeats its `mode`.
const std::optional<std::string> kSplitTexts[] = {
    std::nullopt,
    R"({"mode":"include","domains":["x.ru"],"ips":["10.0.0.0/8"]})",
    R"({"mode":"antifilter","apps":["a.exe"]})",
    R"({"mode":"exclude"})",
    R"({"mode":"include","mode":"exclude"})",
};

class ConnectEditsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Sets both optional WireGuard values, so those steps have something to write in every
        // combination.
        ASSERT_TRUE(save_settings({.kill_switch = true, .wg_mtu = 1400, .wg_keepalive = 25}));
        std::ofstream(rule_set_path("af-ip")) << "{}";
        // One host has an IPv4 address and the other an IPv6 one, so pinning is compared for both
        // families. The addresses come from the ranges reserved for documentation.
        resolver_.answer("a.example", std::vector<platform::IpAddress>{{Family::V4, "192.0.2.1"}});
        resolver_.answer("b.example",
                         std::vector<platform::IpAddress>{{Family::V6, "2001:db8::2"}});
    }

    // Keeps settings, rule sets and cache in a scratch product folder, away from the user's own.
    TempProductDir dir_;
    platform::FakeHostResolver resolver_;
};

TEST_F(ConnectEditsTest, OneEditorGivesTheBytesOfTheStepByStepChain) {
    // Five configurations, five preferences and five rule texts give 125 combinations. The trace
    // names the one that fails.
    for (const char* config : kConfigs) {
        for (const char* prefer : kPrefers) {
            for (const auto& split : kSplitTexts) {
                SCOPED_TRACE(::testing::Message() << config << " | " << (prefer ? prefer : "none")
                                                  << " | " << split.value_or("none"));
                std::vector<std::string> chain_log, step_log;
                // The log callback holds a reference to `chain_log`, and `resolver` points at the
                // fixture's member; both outlive the call that uses them.
                ConnectEditInputs in{
                    .split_rules = split ? decode_split_rules(*split) : std::nullopt,
                    .prefer = prefer ? std::optional<std::string>(prefer) : std::nullopt,
                    .resolver = &resolver_,
                    .log = [&](std::string_view l) { chain_log.emplace_back(l); }};
                ConfigEditor editor(config);
                const auto settings = apply_connect_edits(editor, in);
                ASSERT_TRUE(settings.has_value()) << settings.error();
                EXPECT_TRUE(settings->kill_switch);
                // Takes the text out of the editor, which must not be used after this.
                const std::string chained = std::move(editor).text();
                EXPECT_EQ(chained, stepwise(config, split, in, step_log));
                // The step-by-step chain logs its cap line to the app log itself.
                std::erase_if(chain_log,
                              [](const std::string& l) { return l.starts_with("mtu:"); });
                // The same lines in the same order, not just the same set.
                EXPECT_EQ(chain_log, step_log);
            }
        }
    }
}

TEST_F(ConnectEditsTest, TheCachedLookupStartsTheSameChain) {
    // `for_user` opens the cache of the scratch product folder, the same one that
    // `cached_vless_config` reads further down.
    ConfigCache cache = ConfigCache::for_user();
    cache.put_vless(1, kConfigs[0]);
    const ConnectEditInputs in{.split_rules = decode_split_rules(*kSplitTexts[1]),
                               .resolver = &resolver_};
    // Points the configuration at "p2" and hands on the editor instead of a text, so the chain can
    // go on without another parse. The expected side gets the same edit as text and is parsed anew
    // at each step.
    auto editor = cache.vless_editor(1, "p2");
    ASSERT_TRUE(editor.has_value());
    ASSERT_TRUE(apply_connect_edits(*editor, in).has_value());
    std::vector<std::string> log;
    EXPECT_EQ(std::move(*editor).text(),
              stepwise(*cached_vless_config(1, "p2"), kSplitTexts[1], in, log));
}

TEST_F(ConnectEditsTest, AChainThatWritesNothingHandsTheInputOn) {
    // Without the stored MTU and keepalive, and with no mobile preference or pinning for "wg", no
    // step has anything to change.
    std::filesystem::remove(settings_path());
    // The blanks matter: writing the JSON anew would drop them, so equal bytes prove that the
    // input was passed through.
    const std::string config = R"({ "outbounds" : [ ] , "route" : { } })";
    ConfigEditor editor(config);
    ASSERT_TRUE(apply_connect_edits(editor, {.prefer = "wg", .resolver = &resolver_}).has_value());
    EXPECT_FALSE(editor.written());
    EXPECT_EQ(std::move(editor).text(), config);
}

TEST_F(ConnectEditsTest, SettingsThatCannotBeReadStopTheChain) {
    // A folder where the file should be: there, but not readable as a file.
    std::filesystem::remove(settings_path());
    std::filesystem::create_directory(settings_path());
    ConfigEditor editor(R"({"outbounds":[],"route":{}})");
    const auto settings = apply_connect_edits(editor, {.prefer = "wg", .resolver = &resolver_});
    // An unreadable file is an error and does not fall back to defaults. A missing one is fine, as
    // the test above shows.
    EXPECT_FALSE(settings.has_value());
    // Takes the folder away again; `remove` deletes a folder only when it is empty, which this one
    // is.
    std::filesystem::remove(settings_path());
}

}  // namespace
}  // namespace velka::core
