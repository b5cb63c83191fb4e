// The servers' commands so far: stopping a running speed test.

#include "velka/core/commands.hpp"

#include "velka/core/app_handle.hpp"
#include "velka/core/app_state.hpp"

namespace velka::core {
namespace {

using enum CommandThread;

// The speed test's tasks watch the flag; the next test clears it when it starts.
CommandResult stop_speedtest(AppHandle& app, const CommandArgs&) {
    app.state.speedtest_stop->store(true);
    return reply_null();
}

}  // namespace

std::vector<CommandEntry> servers_commands() {
    return {
        {"stop_speedtest", Main, {}, stop_speedtest},
    };
}

}  // namespace velka::core
