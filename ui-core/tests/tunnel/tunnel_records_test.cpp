// The tunnel area's own files and forms as JSON: the configuration cache, the block-list switches
// and status files, the split rules, and the state and traffic answers.

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "record_cases.hpp"
#include "velka/core/tunnel/blocklist.hpp"
#include "velka/core/tunnel/config_cache.hpp"
#include "velka/core/tunnel/split_file.hpp"
#include "velka/core/tunnel/tunnel_control.hpp"

namespace velka::core {
namespace {

using testing::check;
using testing::itself;
using testing::RecordCase;

// Pins down the exact JSON text of the tunnel records in both directions. The table gives an input
// text per case and the text expected back: the record written out again with its defaults filled
// in, or a line beginning with ERR. Two further tests start from C++ values instead, one comparing
// the encoded text and one decoding it again to compare the values.
const auto cache = itself<CacheData>();
// An absent switch takes its own default, but an explicit null is refused. So {"itdog":false}
// comes back with antifilterIp true and antifilterCommunity false.
const auto sources = itself<BlocklistSources>();
const auto meta = itself<SourceMeta>();
// No key is required here, yet null and an empty text are errors and do not count as empty rules.
const auto split = itself<SplitRules>();

TEST(TunnelRecords, CacheBlockListsAndSplit) {
    // The error for a bad id depends on where reading stops. " 7" and "x" do not begin with a
    // number, "7a" and "7 " yield 7 and then lack the closing quote, and "1.5" is read as a
    // fraction.
    const RecordCase cases[] = {
        {"empty cache", cache, R"({"vless":{}})", R"({"vless":{},"wg_active":null})"},
        {"cache without vless", cache, "{}", "ERR missing field `vless`"},
        {"later entry of one id wins", cache,
         R"({"vless":{"7":{"config":"a","ts":1},"7":{"config":"b","ts":2}},"wg_active":null})",
         R"({"vless":{"7":{"config":"b","ts":2}},"wg_active":null})"},
        {"negative id and a WireGuard entry", cache,
         R"({"vless":{"-7":{"config":"{}","ts":100},"12":{"config":"c","ts":1}},)"
         R"("wg_active":{"proto":"awg","user_service_id":5,"server_code":"nl","config":"w",)"
         R"("ts":9}})",
         R"({"vless":{"-7":{"config":"{}","ts":100},"12":{"config":"c","ts":1}},)"
         R"("wg_active":{"proto":"awg","user_service_id":5,"server_code":"nl","config":"w",)"
         R"("ts":9}})"},
        {"blank before the id", cache, R"({"vless":{" 7":{"config":"a","ts":1}}})",
         "ERR invalid value: expected key to be a number in quotes"},
        {"letter key", cache, R"({"vless":{"x":{"config":"a","ts":1}}})",
         "ERR invalid value: expected key to be a number in quotes"},
        {"letter after the id", cache, R"({"vless":{"7a":{"config":"a","ts":1}}})",
         "ERR expected `\"`"},
        {"blank after the id", cache, R"({"vless":{"7 ":{"config":"a","ts":1}}})",
         "ERR expected `\"`"},
        {"fractional id", cache, R"({"vless":{"1.5":{"config":"a","ts":1}}})",
         "ERR invalid type: floating point"},
        {"entry without ts", cache, R"({"vless":{"1":{"config":"a"}}})", "ERR missing field `ts`"},
        {"WireGuard entry without ts", cache,
         R"({"vless":{},"wg_active":{"proto":"wg","user_service_id":5,"server_code":"nl",)"
         R"("config":"c"}})",
         "ERR missing field `ts`"},
        {"default sources", sources, "{}",
         R"({"itdog":true,"antifilterIp":true,"antifilterCommunity":false})"},
        {"one source off", sources, R"({"itdog":false})",
         R"({"itdog":false,"antifilterIp":true,"antifilterCommunity":false})"},
        {"null source switch", sources, R"({"antifilterIp":null})", "ERR invalid type: null"},
        {"status counts default to 0", meta, R"({"updated_ms":500})",
         R"({"updated_ms":500,"ip_count":0,"domain_count":0})"},
        {"status without time", meta, R"({"ip_count":5})", "ERR missing field `updated_ms`"},
        {"split with apps only", split, R"({"mode":"exclude","apps":["app.exe"]})",
         R"({"mode":"exclude","domains":[],"ips":[],"apps":["app.exe"],"antifilter_url":null})"},
        {"empty split", split, "{}",
         R"({"mode":"","domains":[],"ips":[],"apps":[],"antifilter_url":null})"},
        {"split off", split, "off", "ERR expected value"},
        {"split null", split, "null", "ERR invalid type: null"},
        {"split empty", split, "", "ERR EOF while parsing a value"},
    };
    for (const RecordCase& c : cases) check(c);
}

// Values that no decoder produces but an encoder may still meet.
TEST(TunnelRecords, EncodersWriteEveryKey) {
    // Zero counters and an absent error are still written, as 0 and null, so the reader finds the
    // same keys in every reply.
    EXPECT_EQ(json::encode(TrafficReply{0, 0}), R"({"rx_bytes":0,"tx_bytes":0})");
    EXPECT_EQ(json::encode(StateReply{"connected", std::nullopt}),
              R"({"state":"connected","error":null})");
    EXPECT_EQ(json::encode(CacheData{}), R"({"vless":{},"wg_active":null})");
}

TEST(TunnelRecords, CacheRoundTripsThroughItsText) {
    CacheData data;
    // The smallest id, -9223372036854775808, must survive as a quoted key. The config is itself
    // JSON, so its quotes have to be escaped inside the string.
    data.vless[std::numeric_limits<std::int64_t>::min()] = {"{\"a\":1}", 0};
    // A raw line break is not allowed in a JSON string, so it must be escaped. The time,
    // 18446744073709551615, fits neither a signed 64-bit number nor a double exactly.
    data.vless[42] = {"line\nbreak", std::numeric_limits<std::uint64_t>::max()};
    data.wg_active = WgActive{"wg", -1, "de", "[Interface]", 17};
    auto back = json::decode<CacheData>(json::encode(data));
    // Stops the test with the decoder's message before the result is dereferenced.
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, data);
}

}  // namespace
}  // namespace velka::core
