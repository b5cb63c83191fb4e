#pragma once

// Opens a web address or a folder with the user's default application.

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

#include "velka/platform/process.hpp"

namespace velka::platform {

// Runs `xdg-open TARGET` (an argument list, never a shell) and waits for it. The opened
// application is started in a group of its own and outlives the call. The error names
// xdg-open's failure.
std::expected<void, std::string> open_with_desktop(
    ProcessRunner& runner, std::string_view target,
    std::chrono::milliseconds timeout = std::chrono::seconds(10));

}  // namespace velka::platform
