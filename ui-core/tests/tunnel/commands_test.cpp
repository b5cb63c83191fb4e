// The tunnel's commands through the real table, in a temporary product folder; the block-list
// host is the HTTPS test backend.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "test_commands.hpp"
#include "velka/core/local_files.hpp"
#include "velka/core/tunnel/blocklist.hpp"
#include "velka/platform/atomic_file.hpp"
#include "velka/test_backend/backend.hpp"
#include "velka/test_backend/pki.hpp"

namespace velka::core {
namespace {

namespace fs = std::filesystem;

void put(const fs::path& p, std::string_view text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

class TunnelCommandsTest : public testing::CommandTest {};

TEST_F(TunnelCommandsTest, RunningProgramsAreListed) {
    const auto processes = call_task("list_processes");
    ASSERT_TRUE(processes);
    // The names differ between machines, so just the opening is compared; it also rules out an
    // empty array.
    EXPECT_TRUE(processes->starts_with(R"([{"name":)")) << processes->substr(0, 100);
}

TEST_F(TunnelCommandsTest, SplitConfigIsStoredUnchanged) {
    struct Case {
        std::string args;
        std::string stored;
    };
    // args is JSON, so its escaped quotes and line feed reach the file as the real characters.
    // Nothing is trimmed or checked: the outer spaces stay, and off is stored although it is not
    // JSON.
    const Case cases[] = {
        {R"({"json":""})", ""},
        {R"({"json":"off"})", "off"},
        {R"({"json":" {\"mode\": \"exclude\",\n \"apps\":[\"é\"]} "})",
         " {\"mode\": \"exclude\",\n \"apps\":[\"é\"]} "},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(call("save_split_config", c.args), CommandResult("null")) << c.args;
        EXPECT_EQ(platform::read_file(split_config_path(), 1 << 16), c.stored);
    }
}

TEST_F(TunnelCommandsTest, LoadSplitConfigAnswersTheTrimmedFileOrEmpty) {
    struct Case {
        std::optional<std::string> file;
        std::string expected;
    };
    // Besides blanks, off and null, a file that is not UTF-8 gives the empty string: C3 must be
    // followed by a continuation byte and 28 is none. Trimming covers Unicode spaces, here U+2003
    // and U+3000. The match with off is case-sensitive, so OFF comes back as text. expected is the
    // JSON reply, hence the quotes inside each string.
    const Case cases[] = {
        {std::nullopt, R"("")"}, {"  off \n", R"("")"},
        {"null ", R"("")"},      {" \t\r\n", R"("")"},
        {"\xC3\x28{}", R"("")"}, {"\xE2\x80\x83off\xE3\x80\x80", R"("")"},
        {"OFF", R"("OFF")"},     {" {\"mode\":\"exclude\"} ", R"("{\"mode\":\"exclude\"}")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file.value_or("missing"));
        // Removes the previous case's file, so that a case without one finds none.
        fs::remove(split_config_path());
        if (c.file) put(split_config_path(), *c.file);
        EXPECT_EQ(call("load_split_config"), CommandResult(c.expected));
    }
}

TEST_F(TunnelCommandsTest, BlocklistSourcesAreReadAndSaved) {
    // Nothing has been saved in this fresh folder yet, so these are the defaults.
    EXPECT_EQ(call("get_blocklist_sources"),
              CommandResult(R"({"itdog":true,"antifilterIp":true,"antifilterCommunity":false})"));
    EXPECT_EQ(call("set_blocklist_sources",
                   R"({"itdog":false,"antifilterIp":true,"antifilterCommunity":true})"),
              CommandResult("null"));
    EXPECT_EQ(call("get_blocklist_sources"),
              CommandResult(R"({"itdog":false,"antifilterIp":true,"antifilterCommunity":true})"));
    // Every switch is required and boolean.
    auto missing = call("set_blocklist_sources", R"({"itdog":false,"antifilterIp":true})");
    ASSERT_FALSE(missing.has_value());
    EXPECT_NE(missing.error().message.find("antifilterCommunity"), std::string::npos)
        << missing.error();
    // A number is refused as well; 1 does not count as true.
    EXPECT_FALSE(call("set_blocklist_sources",
                      R"({"itdog":1,"antifilterIp":true,"antifilterCommunity":true})")
                     .has_value());

    // A save that fails still answers null, and the file stays as it was.
    const auto file = t_.dir.product() / "blocklist-sources.json";
    fs::remove(file);
    // The folder is not empty, so it can be neither read as the switches file nor replaced by one.
    fs::create_directories(file / "in-the-way");
    EXPECT_EQ(call("set_blocklist_sources",
                   R"({"itdog":true,"antifilterIp":false,"antifilterCommunity":false})"),
              CommandResult("null"));
    // These are the defaults again: the failed save asked for antifilterIp false, and the earlier
    // file with itdog false is gone.
    EXPECT_EQ(call("get_blocklist_sources"),
              CommandResult(R"({"itdog":true,"antifilterIp":true,"antifilterCommunity":false})"));
}

// The lists come from the HTTPS test backend under a made-up host name.
class BlocklistCommandsTest : public testing::CommandTest {
  protected:
    // Runs after the base has built t_ and after chain_ and backend_ exist, so the port is known.
    // The settings go into the app state, where the update command picks them up.
    BlocklistCommandsTest() {
        const std::string host = std::string("https://") + kHost;
        auto& downloads = t_.state->blocklist_downloads;
        downloads.urls = {host + "/itdog", host + "/af-ip", host + "/af-dom"};
        downloads.client.extra_trust_anchors_pem = chain_.root.cert_pem;
        downloads.client.connect_to = {test::connect_to(kHost, backend_.port())};
    }

    static constexpr const char* kHost = "lists.velka-test.example";
    test::Chain chain_ = test::make_chain({kHost});
    test::TestBackend backend_{chain_.leaf, {chain_.intermediate}};
};

TEST_F(BlocklistCommandsTest, UpdateRunsAsATaskAndStatusReadsItsResult) {
    // No status yet and an unknown id look the same to the page: null, not an error.
    EXPECT_EQ(call("blocklist_source_status", R"({"source":"af-ip"})"), CommandResult("null"));
    EXPECT_EQ(call("blocklist_source_status", R"({"source":"../x"})"), CommandResult("null"));

    backend_.on("GET", "/af-ip", test::Reply{.body = "192.0.2.1\n10.0.0.0/8\n"});
    auto updated = call_task("update_blocklist_source", R"({"source":"af-ip"})");
    ASSERT_TRUE(updated.has_value()) << updated.error();
    EXPECT_TRUE(updated->starts_with(R"({"updated_ms":)")) << *updated;
    EXPECT_TRUE(updated->ends_with(R"(,"ip_count":2,"domain_count":0})")) << *updated;
    // Status answers the same text as the update did, timestamp included, so it comes from what
    // the update stored.
    EXPECT_EQ(call("blocklist_source_status", R"({"source":"af-ip"})"), CommandResult(*updated));

    // Unlike the status command, the update names an unknown id in an error.
    EXPECT_EQ(call_task("update_blocklist_source", R"({"source":"ITDOG"})"),
              CommandResult(std::unexpected("неизвестный источник: ITDOG")));
    backend_.on("GET", "/itdog", test::Reply{.body = "# nothing\n"});
    // The download succeeds, but a lone comment line leaves nothing to store, and the reply is the
    // source's own message.
    EXPECT_EQ(call_task("update_blocklist_source", R"({"source":"itdog"})"),
              CommandResult(std::unexpected("список ITdog пуст")));
    // A missing argument is refused, and nothing is downloaded.
    EXPECT_FALSE(call_task("update_blocklist_source", "{}").has_value());

    // A status file without "ip_count" reads it as 0.
    put(source_meta_path("af-dom"), R"({"updated_ms":12,"domain_count":3})");
    EXPECT_EQ(call("blocklist_source_status", R"({"source":"af-dom"})"),
              CommandResult(R"({"updated_ms":12,"ip_count":0,"domain_count":3})"));
}

}  // namespace
}  // namespace velka::core
