#include "velka/platform/os_error.hpp"

#include <cstring>

namespace velka::platform {

std::string os_error_text(int error) {
    char buf[256];
    // GNU strerror_r may return a static string instead of filling buf.
    const char* text = strerror_r(error, buf, sizeof buf);
    return std::string(text) + " (os error " + std::to_string(error) + ")";
}

}  // namespace velka::platform
