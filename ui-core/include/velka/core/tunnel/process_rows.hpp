#pragma once

// The reply of `list_processes`: one row per running program, named by its executable.

#include <string>
#include <string_view>
#include <vector>

#include "velka/api/records/local.hpp"
#include "velka/platform/process_list.hpp"

namespace velka::core {

// Lower case by the Unicode case mapping, for comparing program names.
std::string lower_case(std::string_view utf8);

// Rows from a process snapshot: programs only (pseudo-processes are skipped), the first process
// met with a given name (in any letter case) makes the row, sorted by the lower-cased name's
// bytes. Icons are not available on this system and are null.
std::vector<api::ProcessEntry> process_rows(const std::vector<platform::ProcessInfo>& snapshot);

// `process_rows` of the running system; blocking, so run it off the window's thread.
std::vector<api::ProcessEntry> collect_processes();

}  // namespace velka::core
