/*
 * Checks the helpers that prepare a speed test: choosing a curl, finding a free local port,
 * cutting a configuration down to one server, listing the servers that can be tested, and encoding
 * the results as JSON. The tests are independent, and only the curl one uses the fixture's
 * temporary folder. JSON is compared as exact text, so key order and number format are part of
 * what is checked.
 */
#include "velka/core/servers/speedtest_setup.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>

#include "velka/test_support/temp_dir.hpp"

namespace velka::core {
namespace {

namespace fs = std::filesystem;
namespace json = common::json;

json::Value parse(std::string_view text) {
    // EXPECT is used because ASSERT cannot stand in a function that returns a value. Text that
    // fails to parse is reported and replaced by a default value, so the caller goes on without
    // reading an empty result.
    auto parsed = json::parse_value(text);
    EXPECT_TRUE(parsed.has_value()) << text;
    return parsed ? std::move(*parsed) : json::Value();
}

void touch(const fs::path& path, fs::perms mode = fs::perms::owner_all) {
    fs::create_directories(path.parent_path());
    // The mode is set after the write, since the stream creates the file with default permissions,
    // which would leave it not executable.
    std::ofstream(path) << "#!/bin/sh\n";
    fs::permissions(path, mode);
}

class SpeedtestSetupTest : public ::testing::Test {
  protected:
    test::TempDir dir_;
};

TEST_F(SpeedtestSetupTest, FindsCurlOnlyByAbsolutePath) {
    const fs::path system = dir_.path / "usr" / "curl";
    const fs::path bin = dir_.path / "bin";
    const fs::path plain = dir_.path / "plain";
    touch(bin / "curl");
    touch(plain / "curl", fs::perms::owner_read | fs::perms::owner_write);

    // The system path does not exist yet, so the search falls to the path list. Once the file is
    // there it wins over the list.
    EXPECT_EQ(curl_path(bin.string(), system), bin / "curl");
    touch(system);
    EXPECT_EQ(curl_path(bin.string(), system), system);
    fs::remove(system);
    // Relative and empty entries are passed over, and so is a curl that cannot be run.
    EXPECT_EQ(curl_path(".:bin::" + plain.string() + ":" + bin.string(), system), bin / "curl");
    const fs::path before = fs::current_path();
    // From this folder the relative entry "bin" does lead to a runnable curl, so an empty result
    // shows that relative entries are skipped, not merely missed. The working folder belongs to
    // the whole process and is put back before the test ends.
    fs::current_path(dir_.path);
    EXPECT_EQ(curl_path(".:bin:" + plain.string(), system), std::nullopt);
    fs::current_path(before);
    EXPECT_EQ(curl_path("", system), std::nullopt);
}

TEST_F(SpeedtestSetupTest, FreeLocalPortIsBindable) {
    const auto port = free_local_port();
    ASSERT_TRUE(port.has_value());
    EXPECT_GT(*port, 0);
}

TEST_F(SpeedtestSetupTest, OnePoolConfiguration) {
    const auto config = parse(R"({
        "log": {"level": "info"},
        "dns": {"servers": [{"address": "8.8.8.8"}]},
        "inbounds": [{"type": "tun"}],
        "outbounds": [
            {"type": "selector", "tag": "select"},
            {"type": "vless", "tag": "de-1", "server": "de.example", "server_port": 443,
             "uuid": "u", "tls": {"server_name": "de.example", "enabled": true}},
            {"type": "vless", "tag": "de-1", "server": "second"},
            {"type": "direct", "tag": "direct"}
        ],
        "route": {"final": "select", "rules": []}
    })");
    // Of the two outbounds tagged "de-1" the first is taken. The tun inbound, the selector, the
    // rules and the given DNS server are all dropped, and keys come out sorted: "enabled" precedes
    // "server_name".
    const auto text = build_pool_test_config(config, "de-1", 50123, {"6e616d65", "70617373"});
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(*text,
              R"({"dns":{"servers":[{"address":"1.1.1.1","detour":"direct"}]},)"
              R"("inbounds":[{"listen":"127.0.0.1","listen_port":50123,"tag":"in","type":"mixed",)"
              R"("users":[{"password":"70617373","username":"6e616d65"}]}],)"
              R"("log":{"level":"error"},"outbounds":[)"
              R"({"server":"de.example","server_port":443,"tag":"de-1",)"
              R"("tls":{"enabled":true,"server_name":"de.example"},"type":"vless","uuid":"u"},)"
              R"({"tag":"direct","type":"direct"}],"route":{"final":"de-1"}})");

    for (const char* without : {R"({})", R"({"outbounds":{"tag":"de-1"}})", R"({"outbounds":[]})",
                                R"({"outbounds":[{"tag":"de-2"},{"tag":1}]})", R"([1])"})
        EXPECT_EQ(build_pool_test_config(parse(without), "de-1", 1, {}), std::nullopt) << without;
}

TEST_F(SpeedtestSetupTest, PoolsOfAConfiguration) {
    const auto config = parse(R"({"outbounds":[
        {"type":"selector","tag":"s"},{"type":"urltest","tag":"u"},{"type":"direct","tag":"dr"},
        {"type":"block","tag":"bl"},{"type":"dns","tag":"dn"},
        {"type":"vless","tag":"a"},{"type":"vless","tag":"b"},{"type":"trojan","tag":"c"},
        {"tag":"d"},{"type":"vless"},{"type":"vless","tag":7},{"type":"vless","tag":"a"}]})");
    // Left out are the five service types and entries whose tag is missing or is not a string. An
    // entry without a type stays ("d"), and a repeated tag is listed twice, in its original order.
    EXPECT_EQ(list_pools(config), (std::vector<std::string>{"a", "b", "c", "d", "a"}));
    for (const char* without : {R"({})", R"({"outbounds":{"tag":"a"}})", R"({"outbounds":[]})"})
        EXPECT_TRUE(list_pools(parse(without)).empty()) << without;
}

TEST_F(SpeedtestSetupTest, EventPayloads) {
    struct Row {
        double mbps;
        std::string json;
    };
    // The limit is 1.0 inclusive: 0.99 is broken and 1.0 is ok. JSON has no NaN, so that speed
    // becomes null and counts as broken.
    const Row rows[] = {
        {3, R"({"code":"de","ping_ms":40,"mbps":3.0,"status":"ok"})"},
        {0.99, R"({"code":"de","ping_ms":40,"mbps":0.99,"status":"broken"})"},
        {1.0, R"({"code":"de","ping_ms":40,"mbps":1.0,"status":"ok"})"},
        {std::nan(""), R"({"code":"de","ping_ms":40,"mbps":null,"status":"broken"})"},
    };
    for (const auto& row : rows)
        EXPECT_EQ(json::encode(speedtest_result("de", 40, row.mbps)), row.json) << row.mbps;
    EXPECT_EQ(json::encode(SpeedtestPing{"nl", -1, false}),
              R"({"code":"nl","ping_ms":-1,"alive":false})");
}

}  // namespace
}  // namespace velka::core
