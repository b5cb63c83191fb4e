// The page's faults in the log "app": one line each, message and place only, cut short, at a
// bounded rate.

#include "velka/core/shell/page_errors.hpp"

#include <gtest/gtest.h>

#include <string>

#include "test_commands.hpp"
#include "velka/common/log_store.hpp"

namespace velka::core {
namespace {

using namespace std::chrono_literals;

TEST(PageErrorLog, OneLineOfMessageAndPlaceCutShort) {
    PageErrorLog log;
    const auto now = PageErrorLog::Clock::now();
    // [message, location, line]
    const struct {
        std::string message, location, line;
    } cases[] = {
        {"TypeError: x is null", "velka://app/assets/index-1.js:3:14",
         "page error: TypeError: x is null (at velka://app/assets/index-1.js:3:14)"},
        {"no place", "", "page error: no place"},
        {"tab\there\x1b[31m", "a.js:1:1", "page error: tab here [31m (at a.js:1:1)"},
        // Cut at 300 bytes, not inside the two-byte letter that straddles the limit.
        {std::string(299, 'a') + "ж" + "tail", "", "page error: " + std::string(299, 'a') + "…"},
        {"m", std::string(500, 'p'), "page error: m (at " + std::string(200, 'p') + "…)"},
    };
    for (const auto& c : cases) EXPECT_EQ(log.admit(c.message, c.location, now), c.line);
}

TEST(PageErrorLog, BoundedRateCountsWhatItRefused) {
    PageErrorLog log(3, 60s);
    const auto start = PageErrorLog::Clock::now();
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(log.admit("e", "", start + std::chrono::seconds(i)));
    for (int i = 0; i < 5; ++i) EXPECT_FALSE(log.admit("e", "", start + 10s));
    // The first line has left the minute: one more is written, naming the five refused.
    EXPECT_EQ(log.admit("e", "", start + 60s), "page error: e [5 more not logged]");
    EXPECT_FALSE(log.admit("e", "", start + 60s));
    EXPECT_EQ(log.admit("e", "", start + 62s), "page error: e [1 more not logged]");
}

class PageErrorCommandTest : public testing::CommandTest {};

TEST_F(PageErrorCommandTest, ReachesTheAppLogOneLineEach) {
    for (int i = 0; i < 25; ++i)
        EXPECT_EQ(
            call("log_page_error", R"({"message":"boom\nforged line","location":"a.js:1:2"})"),
            CommandResult("null"));
    const std::string log = common::read_log_tail("app", 1 << 20);
    std::size_t lines = 0;
    for (std::size_t at = log.find("page error: "); at != std::string::npos;
         at = log.find("page error: ", at + 1))
        ++lines;
    EXPECT_EQ(lines, 20u) << log;
    EXPECT_NE(log.find("] page error: boom forged line (at a.js:1:2)\n"), std::string::npos) << log;
    EXPECT_FALSE(call("log_page_error", R"({"message":"no place"})").has_value());
}

}  // namespace
}  // namespace velka::core
