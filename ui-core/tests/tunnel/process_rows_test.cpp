/*
 * Checks how a process snapshot becomes the rows offered to the user: entries are filtered, merged
 * by lower-cased name, sorted, and then given icons by an optional callback. Most cases use
 * made-up snapshots, while the last one reads the live system through collect_processes and
 * therefore needs /proc.
 */
#include "velka/core/tunnel/process_rows.hpp"

#include <gtest/gtest.h>

#include "velka/common/json.hpp"

using namespace velka::core;
using velka::core::ProcessEntry;
using velka::platform::ProcessInfo;

TEST(ProcessRows, OneRowPerNameSortedByLowerCaseBytes) {
    // The first entry with a known file wins, so svc without a path does not block its later twin.
    // Sorting compares bytes of the lower-cased names: "a.x" precedes "a2" because '.' is 0x2E and
    // '2' is 0x32. Each invalid byte becomes U+FFFD, the bytes EF BF BD, while a row keeps the
    // letter case it was met with.
    struct {
        const char* what;
        std::vector<ProcessInfo> snapshot;
        std::vector<ProcessEntry> rows;
    } cases[] = {
        {"duplicates in any case keep the first met",
         {{"tool", "/a/tool", true}, {"Tool", "/b/Tool", true}, {"tool", "/c/tool", true}},
         {{"tool", "/a/tool", std::nullopt}}},
        {"a program whose file is withheld is not offered; a twin with its file makes the row",
         {{"svc", std::nullopt, true},
          {"svc", "/usr/bin/svc", true},
          {"other", std::nullopt, true}},
         {{"svc", "/usr/bin/svc", std::nullopt}}},
        {"names without any ending, as the tunnel's rules match them",
         {{"firefox-esr", "/usr/lib/firefox-esr/firefox-esr", true},
          {"bash", "/usr/bin/bash", true}},
         {{"bash", "/usr/bin/bash", std::nullopt},
          {"firefox-esr", "/usr/lib/firefox-esr/firefox-esr", std::nullopt}}},
        {"byte order of the lower-cased names",
         {{"b", "/b", true}, {"a2", "/a2", true}, {"A", "/A", true}, {"a.x", "/ax", true}},
         {{"A", "/A", std::nullopt},
          {"a.x", "/ax", std::nullopt},
          {"a2", "/a2", std::nullopt},
          {"b", "/b", std::nullopt}}},
        {"pseudo-processes are skipped", {{"kthreadd", std::nullopt, false}}, {}},
        {"non-ASCII names fold case",
         {{"Ärger", "/1", true}, {"äRGER", "/2", true}},
         {{"Ärger", "/1", std::nullopt}}},
        {"invalid UTF-8 is replaced",
         {{"a\xFF", "/p\xFF", true}},
         {{"a\xEF\xBF\xBD", "/p\xEF\xBF\xBD", std::nullopt}}},
    };
    for (auto& c : cases) EXPECT_EQ(process_rows(c.snapshot), c.rows) << c.what;
}

TEST(ProcessRows, LowerCaseFollowsUnicode) {
    EXPECT_EQ(lower_case("ABC.Exe"), "abc.exe");
    EXPECT_EQ(lower_case("ПРОГРАММА"), "программа");
    // One character may become two: the dotted capital turns into i and the combining dot U+0307,
    // growing from 2 bytes to 3.
    EXPECT_EQ(lower_case("İ"), "i\xCC\x87");
}

TEST(ProcessRows, IconsAreAskedByFileInRowOrder) {
    std::vector<std::filesystem::path> asked;
    // The answer must hold one entry per file in the order asked, as icons are matched to rows by
    // position.
    const auto icons = [&](const std::vector<std::filesystem::path>& files) {
        asked = files;
        return std::vector<std::optional<std::string>>{std::nullopt, "data:image/png;base64,AA=="};
    };
    // The file as the system names it, even where the row's text had to be mended.
    const auto rows = process_rows(
        {{"b", "/usr/bin/b", true}, {"a", "/opt/\xFF/a", true}, {"b", "/other/b", true}}, icons);
    // The list is already sorted and merged, so /other/b is never asked for, and the path keeps
    // its raw byte FF.
    EXPECT_EQ(asked, (std::vector<std::filesystem::path>{"/opt/\xFF/a", "/usr/bin/b"}));
    EXPECT_EQ(rows, (std::vector<ProcessEntry>{{"a", "/opt/\xEF\xBF\xBD/a", std::nullopt},
                                               {"b", "/usr/bin/b", "data:image/png;base64,AA=="}}));
}

TEST(ProcessRows, ReplyWritesNullsAndFindsThisProgram) {
    EXPECT_EQ(velka::common::json::encode(process_rows({{"n", "/p/n", true}})),
              R"([{"name":"n","path":"/p/n","icon":null}])");
    // Live processes vary, so only this test's own entry is looked for, under its executable's
    // file name.
    const auto rows = collect_processes();
    const auto self = std::filesystem::read_symlink("/proc/self/exe").filename().string();
    EXPECT_TRUE(std::any_of(rows.begin(), rows.end(),
                            [&](const ProcessEntry& r) { return r.name == self; }));
}
