#pragma once

// The support commands through the real table, on an app of a backend test.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "test_app.hpp"
#include "velka/core/commands.hpp"

namespace velka::core::testing {

// Calls `name` as the page does and runs its task on this thread.
inline CommandResult run_command(TestApp& app, std::string_view name,
                                 std::string_view args = "{}") {
    static const CommandTable table = build_command_table();
    std::optional<CommandResult> reply;
    auto handle = app.handle();
    EXPECT_TRUE(table.dispatch(handle, name, call_args(args), [&reply](CommandResult r) {
        reply = std::move(r);
    })) << name;
    app.tasks.run_all();
    return reply.value_or(std::unexpected("<no reply>"));
}

// The lines of the app log that begin with `tag`, without their time stamps.
inline std::vector<std::string> log_lines(const std::string& log, std::string_view tag) {
    std::vector<std::string> out;
    std::size_t at = 0;
    while (at < log.size()) {
        auto end = log.find('\n', at);
        if (end == std::string::npos) end = log.size();
        const std::string_view line(log.data() + at, end - at);
        const auto stamp_end = line.find("] ");
        if (stamp_end != std::string_view::npos && line.substr(stamp_end + 2).starts_with(tag)) {
            out.emplace_back(line.substr(stamp_end + 2));
        }
        at = end + 1;
    }
    return out;
}

}  // namespace velka::core::testing
