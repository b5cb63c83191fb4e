/*
 * Turns the command table's callback replies into return values for tests. Both call helpers go
 * through one dispatch that fills a caller-owned optional, and differ in when the reply must
 * arrive.
 */
#include "test_commands.hpp"

#include <utility>

#include "velka/core/commands.hpp"

namespace velka::core::testing {

CommandTest::CommandTest() : table_(build_command_table()) {}

CommandResult CommandTest::call(std::string_view name, std::string_view args) {
    std::optional<CommandResult> reply;
    dispatch(name, args, reply);
    EXPECT_TRUE(reply.has_value()) << name << " runs on the calling thread";
    return reply.value_or(std::unexpected("<no reply>"));
}

CommandResult CommandTest::call_task(std::string_view name, std::string_view args) {
    std::optional<CommandResult> reply;
    dispatch(name, args, reply);
    EXPECT_FALSE(reply.has_value()) << name << " answers from its task";
    t_.tasks.run_all();
    return reply.value_or(std::unexpected("<no reply>"));
}

void CommandTest::dispatch(std::string_view name, std::string_view args,
                           std::optional<CommandResult>& reply) {
    auto a = t_.handle();
    // The callback writes through a reference to the caller's local, so the reply has to arrive
    // before call() or call_task() returns.
    EXPECT_TRUE(table_.dispatch(a, name, call_args(args), [&reply](CommandResult r) {
        reply = std::move(r);
    })) << name;
}

}  // namespace velka::core::testing
