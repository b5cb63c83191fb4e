#pragma once

#include <string>

namespace velka::platform {

// The calling thread's stack, one frame a line ("   3: <symbol>"), for a crash report; "" when
// the system cannot say.
std::string capture_backtrace();

}  // namespace velka::platform
