/*
 * Checks how block-list text becomes files and how those files are read back, without a network.
 * Raw lines go through filter_blocklist_lines; store_blocklist turns list text into a rule set and
 * a status file, which read_source_meta and rule_set_exists then look at. The switches that enable
 * sources live in a separate JSON file. Tests that touch files first make their own
 * TempProductDir, since the functions under test are given no folder and find it by themselves.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "temp_dir.hpp"
#include "velka/core/tunnel/blocklist.hpp"

namespace velka::core {
namespace {

namespace fs = std::filesystem;
using testing::TempProductDir;

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Creates missing folders first, because a stream does not. The temporary stream closes at the end
// of the statement, so the text is written out before the next read.
void put(const fs::path& p, std::string_view text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

std::string lines(const std::vector<std::string>& items, std::string_view end = "\n") {
    std::string out;
    for (const auto& item : items) out += item + std::string(end);
    return out;
}

TEST(BlocklistLinesTest, DomainLinesAreLowerCasedAndFilteredStrictly) {
    // 253 characters is the longest name kept: 249 + 4 passes, 250 + 4 = 254 is dropped. The
    // 249-letter label passes as well, so the 63-character limit of DNS labels is not applied.
    const std::string name253 = std::string(249, 'a') + ".com";
    const std::string name254 = std::string(250, 'a') + ".com";
    const std::string body =
        lines({"Example.COM\r", "# c", "", "*.bad.com", "under_score.ru", "nodot", "пример.рф",
               name253, name254, "  spaced.org \t", "dup.net", "dup.net", "xn--e1afmkfd.xn--p1ai",
               // The Kelvin sign lower-cases to an ASCII "k".
               "\xE2\x84\xAA.example", "a b.com", "#x.com"}) +
        "last.io";
    // Order and duplicates survive. Wildcards, underscores, names without a dot, inner spaces and
    // names still non-ASCII after lower-casing are dropped, while the punycode form is kept.
    EXPECT_EQ(filter_blocklist_lines(BlocklistKind::Domains, body),
              (std::vector<std::string>{"example.com", name253, "spaced.org", "dup.net", "dup.net",
                                        "xn--e1afmkfd.xn--p1ai", "k.example", "last.io"}));
    // Carriage returns before the line feeds change nothing.
    const std::vector<std::string> list{"a.ru", "B.ru", "c.ru"};
    EXPECT_EQ(filter_blocklist_lines(BlocklistKind::Domains, lines(list, "\r\n")),
              filter_blocklist_lines(BlocklistKind::Domains, lines(list)));
}

TEST(BlocklistLinesTest, IpLinesKeepIpv4AddressesAndRanges) {
    const std::string body =
        lines({"192.0.2.7",       "198.51.100.0/24", "10.0.0.1/8",  "1.2.3.4/+08",
               " 203.0.113.9 \r", "10.0.0.0/33",     "10.0.0.0/",   "010.0.0.1",
               "2001:db8::/32",   "1.2.3.4/8/8",     "# 1.1.1.1",   "",
               "1.2.3.4/0",       "1.2.3.4/032",     "1.2.3.4/++8", "1.2.3.4/-8",
               "1.2.3.4/ 8",      "256.1.1.1/8",     "1.2.3.4/x",   "::1"});
    EXPECT_EQ(
        filter_blocklist_lines(BlocklistKind::Ipv4, body),
        (std::vector<std::string>{"192.0.2.7/32", "198.51.100.0/24", "10.0.0.1/8", "1.2.3.4/+08",
                                  "203.0.113.9/32", "1.2.3.4/0", "1.2.3.4/032"}));
}

TEST(BlocklistSourcesTest, TheSourcesFileReadsLenientlyAndIsWrittenWhole) {
    TempProductDir dir;
    const fs::path file = dir.product() / "blocklist-sources.json";
    struct Case {
        const char* text;
        BlocklistSources expected;
    };
    // The switches stand in the order itdog, antifilterIp, antifilterCommunity. A missing key
    // takes its default from true, true, false. A duplicate key, a value that is not boolean and
    // broken JSON also give the defaults, even where the text says false twice.
    const Case cases[] = {
        {nullptr, {true, true, false}},
        {R"({"antifilterCommunity":true})", {true, true, true}},
        {R"({"itdog":false,"other":1})", {false, true, false}},
        {R"({"itdog":false,"itdog":false})", {true, true, false}},
        {R"({"itdog":"no"})", {true, true, false}},
        {"{", {true, true, false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text ? c.text : "missing");
        // Keeps one case's file from being read by a later case that has no text.
        fs::remove(file);
        if (c.text) put(file, c.text);
        EXPECT_EQ(load_blocklist_sources(), c.expected);
    }
    ASSERT_TRUE(save_blocklist_sources({false, true, true}).has_value());
    EXPECT_EQ(slurp(file), R"({"itdog":false,"antifilterIp":true,"antifilterCommunity":true})");
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    // The ids differ from the JSON keys: antifilterIp is af-ip and antifilterCommunity is af-dom.
    EXPECT_EQ(enabled_source_ids({false, true, true}),
              (std::vector<std::string_view>{"af-ip", "af-dom"}));
    EXPECT_EQ(enabled_source_ids({true, true, true}),
              (std::vector<std::string_view>{"itdog", "af-ip", "af-dom"}));
    EXPECT_TRUE(enabled_source_ids({false, false, false}).empty());
}

TEST(BlocklistSourcesTest, StatusFilesAreReadOnlyForKnownSources) {
    TempProductDir dir;
    EXPECT_EQ(read_source_meta("itdog"), std::nullopt);
    put(source_meta_path("itdog"), R"({"updated_ms":5,"domain_count":7,"x":1})");
    // The fields are updated_ms, ip_count and domain_count; a missing count reads as 0 and the
    // unknown key is ignored.
    EXPECT_EQ(read_source_meta("itdog"), (SourceMeta{5, 0, 7}));
    // Without updated_ms the whole status counts as missing.
    put(source_meta_path("af-ip"), R"({"ip_count":7})");
    EXPECT_EQ(read_source_meta("af-ip"), std::nullopt);
    // One byte of invalid UTF-8 voids the file, even under a key that is otherwise ignored.
    put(source_meta_path("af-dom"), "{\"updated_ms\":1,\"x\":\"\xff\"}");
    EXPECT_EQ(read_source_meta("af-dom"), std::nullopt);
    // Only the three ids name a file; nothing else is even looked for.
    put(dir.product() / "blocklist-../x-meta.json", R"({"updated_ms":1})");
    // Both decoys hold a valid status, so a lookup that reached either would return a value and
    // not nullopt.
    put(dir.path / "x-meta.json", R"({"updated_ms":1})");
    for (const char* id : {"../x", "ITDOG", "", "itdog/../itdog"})
        EXPECT_EQ(read_source_meta(id), std::nullopt) << id;
}

TEST(BlocklistStoreTest, AStoredListWritesItsRuleSetAndStatus) {
    TempProductDir dir;
    const auto& itdog = *find_blocklist_source("itdog");
    const auto before = std::chrono::system_clock::now();
    auto meta = store_blocklist(itdog, "B.example\nc.example\n#x\n");
    ASSERT_TRUE(meta.has_value()) << meta.error();
    EXPECT_EQ(meta->domain_count, 2u);
    EXPECT_EQ(meta->ip_count, 0u);
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(before.time_since_epoch()).count();
    // ms is cut down to whole milliseconds, so a store within the same millisecond still passes.
    EXPECT_GE(meta->updated_ms, ms);
    EXPECT_LT(meta->updated_ms, ms + 60'000);
    EXPECT_EQ(slurp(rule_set_path("itdog")),
              R"({"rules":[{"domain_suffix":["b.example","c.example"]}],"version":2})");
    EXPECT_EQ(slurp(source_meta_path("itdog")), R"({"updated_ms":)" +
                                                    std::to_string(meta->updated_ms) +
                                                    R"(,"ip_count":0,"domain_count":2})");
    EXPECT_EQ(read_source_meta("itdog"), meta);
    EXPECT_TRUE(rule_set_exists("itdog"));
    EXPECT_FALSE(rule_set_exists("af-ip"));

    auto ips = store_blocklist(*find_blocklist_source("af-ip"), "10.0.0.1\n");
    ASSERT_TRUE(ips.has_value()) << ips.error();
    EXPECT_EQ(slurp(rule_set_path("af-ip")),
              R"({"rules":[{"ip_cidr":["10.0.0.1/32"]}],"version":2})");
    EXPECT_EQ(ips->ip_count, 1u);
    EXPECT_EQ(ips->domain_count, 0u);
}

TEST(BlocklistStoreTest, AListWithNothingUsableKeepsTheEarlierFiles) {
    TempProductDir dir;
    const std::string useless = "# only comments\n\n   \r\n# more\n";
    for (const auto& source : kBlocklistSources) {
        SCOPED_TRACE(source.id);
        // Neither placeholder is valid JSON, so a rewrite of either file would show in the
        // comparison below.
        put(rule_set_path(source.id), "earlier rule set");
        put(source_meta_path(source.id), "earlier status");
        auto meta = store_blocklist(source, useless);
        ASSERT_FALSE(meta.has_value());
        EXPECT_EQ(meta.error(), source.empty_message);
        EXPECT_EQ(slurp(rule_set_path(source.id)), "earlier rule set");
        EXPECT_EQ(slurp(source_meta_path(source.id)), "earlier status");
    }
    EXPECT_EQ(kBlocklistSources[0].empty_message, "список ITdog пуст");
    EXPECT_EQ(kBlocklistSources[1].empty_message, "список IP пуст — источник недоступен");
    EXPECT_EQ(kBlocklistSources[2].empty_message, "список доменов пуст");
}

TEST(BlocklistStoreTest, AFailedRuleSetWriteIsReportedAndTheStatusKept) {
    TempProductDir dir;
    put(source_meta_path("af-dom"), "earlier status");
    // A folder in the rule set's place cannot be replaced by a file.
    fs::create_directories(rule_set_path("af-dom") / "inside");
    auto meta = store_blocklist(*find_blocklist_source("af-dom"), "a.ru\n");
    ASSERT_FALSE(meta.has_value());
    EXPECT_TRUE(meta.error().starts_with("запись rule-set: ")) << meta.error();
    EXPECT_NE(meta.error().find("os error"), std::string::npos) << meta.error();
    // The rule set is written first, and its failure ends the store before the status is touched;
    // otherwise the status would report a refresh that did not happen.
    EXPECT_EQ(slurp(source_meta_path("af-dom")), "earlier status");
    // A folder of that name still counts as present for the connect.
    EXPECT_TRUE(rule_set_exists("af-dom"));
}

}  // namespace
}  // namespace velka::core
