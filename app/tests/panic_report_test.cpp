// A background task that fails is reported in the app log with a backtrace; the runtime goes on.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <expected>
#include <future>
#include <stdexcept>
#include <string>

#include "runtime/task_pool.hpp"
#include "velka/common/log_store.hpp"
#include "velka/test_support/temp_dir.hpp"

namespace velka::app {
namespace {

TEST(PanicReport, FailedTasksAreLoggedAndTheRuntimeGoesOn) {
    test::TempDir dir;
    ::setenv("LOCALAPPDATA", dir.path.c_str(), 1);

    struct Case {
        std::function<void()> failing;
        std::string description;
    };
    const Case cases[] = {
        {[] { throw std::runtime_error("config cache: boom"); },
         "PANIC: task: uncaught exception: config cache: boom\nbacktrace:\n"},
        {[] { throw 42; }, "PANIC: task: uncaught exception of type i\nbacktrace:\n"},
        {[] { (void)std::expected<int, std::string>(std::unexpected("no")).value(); },
         "PANIC: task: uncaught exception: bad access to std::expected without expected value\n"
         "backtrace:\n"},
    };
    TaskPool pool(1);  // one worker: the marker job runs after the failed one
    for (const Case& c : cases) {
        pool.spawn(c.failing);
        std::promise<void> next;
        pool.spawn([&next] { next.set_value(); });
        ASSERT_EQ(next.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready)
            << "the pool stopped after a failed task";
        const std::string log = common::read_log_tail("app", 1 << 20);
        const auto at = log.find(c.description);
        ASSERT_NE(at, std::string::npos) << log;
        // At least one frame follows the header.
        EXPECT_NE(log.find("   0: ", at), std::string::npos) << log;
    }

    ::unsetenv("LOCALAPPDATA");
}

}  // namespace
}  // namespace velka::app
