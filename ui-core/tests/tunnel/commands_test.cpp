// The tunnel's commands through the real table, in a temporary product folder.

#include <gtest/gtest.h>

#include <string>

#include "test_commands.hpp"
#include "velka/core/local_files.hpp"
#include "velka/platform/atomic_file.hpp"

namespace velka::core {
namespace {

class TunnelCommandsTest : public testing::CommandTest {};

TEST_F(TunnelCommandsTest, SplitConfigIsStoredUnchanged) {
    struct Case {
        std::string args;
        std::string stored;
    };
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

}  // namespace
}  // namespace velka::core
