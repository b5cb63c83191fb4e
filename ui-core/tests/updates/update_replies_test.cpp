// What the self-update reads of a manifest and writes to the page.

#include "velka/core/updates/update_replies.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>

#include "velka/common/json.hpp"
#include "velka/core/updates/manifest_updater.hpp"

namespace velka::core {
namespace {

namespace json = common::json;

// Only a top-level "required" holding the JSON boolean true counts. The string "true", the number
// 1, a missing key and a nested one all read as false, not as an error.
TEST(UpdateReplies, UpdateRequiredOnlyForJsonTrue) {
    const std::pair<std::string_view, bool> cases[] = {
        {R"({"required":true})", true},
        {R"({"required":false})", false},
        {R"({"required":"true"})", false},
        {R"({"required":1})", false},
        {R"({})", false},
        {R"({"x":{"required":true}})", false},
    };
    for (const auto& [description, required] : cases) {
        auto value = json::parse_value(description);
        // Stops the test on a failed parse, since the next line dereferences the value.
        ASSERT_TRUE(value) << description;
        EXPECT_EQ(update_required(*value), required) << description;
    }
}

// Texts are compared exactly, so key order matters too. An unknown total is written as null and
// empty notes as "", so the page finds each key present.
TEST(UpdateReplies, FormsWriteEveryKey) {
    const std::pair<std::string, std::string_view> cases[] = {
        {json::encode(OtaProgress{1048576, std::nullopt}),
         R"({"downloaded":1048576,"total":null})"},
        {json::encode(OtaProgress{5, 10}), R"({"downloaded":5,"total":10})"},
        {json::encode(OtaCheckReply{"0.3.0", "0.2.32", "", false}),
         R"({"version":"0.3.0","current":"0.2.32","notes":"","required":false})"},
    };
    for (const auto& [got, expected] : cases) EXPECT_EQ(got, expected);
}

}  // namespace
}  // namespace velka::core
