#pragma once

#include <string>

namespace velka::platform {

// The system's message for an errno value followed by " (os error N)".
std::string os_error_text(int error);

}  // namespace velka::platform
