// The servers' commands through the real table.

#include <gtest/gtest.h>

#include "test_commands.hpp"

namespace velka::core {
namespace {

class ServersCommandsTest : public testing::CommandTest {};

TEST_F(ServersCommandsTest, StopSpeedtestRaisesTheFlag) {
    EXPECT_EQ(call("stop_speedtest"), CommandResult("null"));
    EXPECT_TRUE(t_.state->speedtest_stop->load());
}

}  // namespace
}  // namespace velka::core
