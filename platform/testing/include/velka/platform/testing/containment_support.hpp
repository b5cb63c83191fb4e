#pragma once

#include <optional>
#include <string>
#include <vector>

namespace velka::platform::testing {

// Why contained children cannot be started here (not root, or no mount namespaces), for a test
// to skip with; nothing when they can.
std::optional<std::string> why_no_containment();

// The PID namespace of the process `pid` (a number, or "self"), as its /proc link names it; empty
// when there is no such process.
std::string pid_namespace_of(const std::string& pid);

// The processes of the PID namespace `ns`, by the pids this process sees.
std::vector<std::string> processes_in(const std::string& ns);

}  // namespace velka::platform::testing
