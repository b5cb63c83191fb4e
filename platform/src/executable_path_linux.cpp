/*
 * Finds the running program's path through the /proc/self/exe link; failure gives an empty path.
 */
#include "velka/platform/executable_path.hpp"

#include <system_error>

namespace velka::platform {

std::filesystem::path current_executable() {
    std::error_code ec;
    auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::path() : p;
}

}  // namespace velka::platform
