/*
 * Checks on which thread a table's command runs and when its reply arrives. A small table puts the
 * same body under two entries, one for the main thread and one for a task. Dispatch either runs
 * the body at once or leaves a job in a held list, which the test then runs on a thread of its
 * own. The body notes its thread id and the callback gathers the replies, so both place and time
 * can be compared.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "test_app.hpp"
#include "velka/core/command_table.hpp"

namespace velka::core {
namespace {

class CommandDispatchTest : public ::testing::Test {
  protected:
    testing::TestApp t_;
    // Refers into t_, so t_ has to stay declared before it: members are initialised in the order
    // of declaration.
    testing::HeldTasks& tasks_ = t_.tasks;
    AppHandle app() { return t_.handle(); }
};

// Records the thread a body ran on and echoes its argument.
CommandTable echo_table(std::thread::id& ran_on) {
    // Both entries get this body, and it holds ran_on by reference, so the caller's variable must
    // outlive the calls made through the table.
    auto body = [&ran_on](AppHandle&, const CommandArgs& args) -> CommandResult {
        ran_on = std::this_thread::get_id();
        if (args.i64("n") < 0) return std::unexpected("negative");
        return std::to_string(args.i64("n"));
    };
    return CommandTable({{"on_main", CommandThread::Main, {{"n", ArgType::I64}}, body},
                         {"as_task", CommandThread::Task, {{"n", ArgType::I64}}, body}});
}

TEST_F(CommandDispatchTest, MainThreadCommandsAnswerBeforeReturning) {
    std::thread::id ran_on;
    const CommandTable table = echo_table(ran_on);
    auto a = app();
    std::vector<CommandResult> replies;
    const auto collect = [&replies](CommandResult r) { replies.push_back(std::move(r)); };

    // Dispatch returns true for all three, since that only says the name was known. A failing body
    // and a wrong argument type both come back as error replies.
    for (std::string_view args : {R"({"n":7})", R"({"n":-1})", R"({"n":"7"})"})
        EXPECT_TRUE(table.dispatch(a, "on_main", testing::call_args(args), collect));
    ASSERT_EQ(replies.size(), 3u);
    EXPECT_EQ(replies[0], CommandResult("7"));
    EXPECT_EQ(replies[1], CommandResult(std::unexpected("negative")));
    EXPECT_EQ(replies[2].error(),
              "invalid args `n` for command `on_main`: invalid type: string \"7\", expected i64");
    EXPECT_EQ(ran_on, std::this_thread::get_id());
    EXPECT_TRUE(tasks_.jobs.empty());
}

TEST_F(CommandDispatchTest, TaskCommandsAnswerFromTheirTask) {
    std::thread::id ran_on;
    const CommandTable table = echo_table(ran_on);
    std::vector<CommandResult> replies;
    // The held jobs call this later and from another thread, so replies is declared outside the
    // inner block and is still there when they run.
    const auto collect = [&replies](CommandResult r) { replies.push_back(std::move(r)); };
    {
        // The caller's handle may be gone before its tasks run.
        auto a = app();
        EXPECT_TRUE(table.dispatch(a, "as_task", testing::call_args(R"({"n":1})"), collect));
        // Argument errors are the task's reply too.
        EXPECT_TRUE(table.dispatch(a, "as_task", testing::call_args("{}"), collect));
    }
    EXPECT_TRUE(replies.empty()) << "nothing is answered before the task runs";
    ASSERT_EQ(tasks_.jobs.size(), 2u);

    std::thread worker([&] {
        for (auto& job : tasks_.jobs) job();
    });
    // Taken before the join, because a joined std::thread no longer reports the id of the thread
    // it ran. The join also orders the worker's writes to replies and ran_on before the checks
    // below.
    const auto worker_id = worker.get_id();
    worker.join();
    ASSERT_EQ(replies.size(), 2u);
    EXPECT_EQ(replies[0], CommandResult("1"));
    EXPECT_EQ(replies[1].error(),
              "invalid args `n` for command `as_task`: command as_task missing required key n");
    EXPECT_EQ(ran_on, worker_id);
}

TEST_F(CommandDispatchTest, UnknownNamesAreLeftToTheCaller) {
    std::thread::id ran_on;
    const CommandTable table = echo_table(ran_on);
    auto a = app();
    bool replied = false;
    // The false result is the only sign of an unknown name: no reply is sent and no job is queued,
    // so the caller has to answer.
    EXPECT_FALSE(table.dispatch(a, "ON_MAIN", testing::call_args("{}"),
                                [&](CommandResult) { replied = true; }));
    EXPECT_FALSE(table.dispatch(a, "on_mai", testing::call_args("{}"),
                                [&](CommandResult) { replied = true; }));
    EXPECT_FALSE(replied);
    EXPECT_TRUE(tasks_.jobs.empty());
}

}  // namespace
}  // namespace velka::core
