#pragma once

#include <string_view>

namespace velka::service {

// A trace line on standard output: "[time] LEVEL target: message". Seen only where the
// service's output is kept (the systemd journal, a terminal).
void trace(std::string_view level, std::string_view target, std::string_view message);

}  // namespace velka::service
