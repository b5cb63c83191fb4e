#pragma once

#include <optional>
#include <string>

namespace velka::platform::testing {

// Why contained children cannot be started here (not root, or no mount namespaces), for a test
// to skip with; nothing when they can.
std::optional<std::string> why_no_containment();

}  // namespace velka::platform::testing
