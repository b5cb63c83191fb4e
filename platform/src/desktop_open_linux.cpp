/*
 * Opens a target with the desktop's default program by running xdg-open through the given
 * ProcessRunner. The call blocks, polling the child until it exits or the timeout passes, and
 * turns each kind of failure into a text that starts with the tool's name.
 */
#include "velka/platform/desktop_open.hpp"

#include <fmt/format.h>

#include <thread>

namespace velka::platform {
namespace {

// xdg-open's documented exit codes.
std::string_view describe_exit(int code) {
    switch (code) {
        case 1:
            return "error in command line syntax";
        case 2:
            return "one of the files passed on the command line did not exist";
        case 3:
            return "a required tool could not be found";
        case 4:
            return "the action failed";
        default:
            return "failed";
    }
}

}  // namespace

std::expected<void, std::string> open_with_desktop(ProcessRunner& runner, std::string_view target,
                                                   std::chrono::milliseconds timeout) {
    // Program arguments end at the first NUL, so xdg-open would receive a shortened target.
    if (target.find('\0') != std::string_view::npos)
        return std::unexpected("the address holds a NUL character");
    // Output is not piped: the opened program inherits it and would hold the pipe open.
    SpawnOptions options;
    options.argv = {"xdg-open", std::string(target)};
    options.own_process_group = true;
    options.pipe_stdout = false;
    options.pipe_stderr = false;
    auto child = runner.spawn(options);
    if (!child) return std::unexpected(fmt::format("xdg-open: {}", child.error()));
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        // Three outcomes: an error from waiting, an empty status while the child still runs, or
        // its final status.
        auto status = (*child)->try_wait();
        if (!status) return std::unexpected(fmt::format("xdg-open: {}", status.error()));
        if (*status) {
            if ((*status)->success()) return {};
            // Checked before the exit code, since the table in describe_exit only fits a child
            // that exited by itself.
            if ((*status)->signal != 0)
                return std::unexpected(fmt::format("xdg-open: {}", (*status)->describe()));
            return std::unexpected(fmt::format("xdg-open: {} ({})", describe_exit((*status)->code),
                                               (*status)->describe()));
        }
        // Tested after the poll, so even a zero timeout polls once, and a child that ended during
        // the last sleep still counts as finished.
        if (std::chrono::steady_clock::now() >= deadline) {
            (*child)->terminate(std::chrono::milliseconds(200));
            return std::unexpected("xdg-open did not finish in time");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace velka::platform
