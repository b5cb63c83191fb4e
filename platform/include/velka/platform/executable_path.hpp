#pragma once

#include <filesystem>

namespace velka::platform {

// The path of the running program; empty when the system does not say.
std::filesystem::path current_executable();

}  // namespace velka::platform
