#pragma once

// The reply of `list_processes`: one row per running program, named by its executable.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velka/api/records/local.hpp"
#include "velka/platform/process_list.hpp"

namespace velka::core {

// Lower case by the Unicode case mapping, for comparing program names.
std::string lower_case(std::string_view utf8);

// The icons (data URLs) of programs by their files, in the order asked; none where there is none.
using ProgramIconLookup = std::function<std::vector<std::optional<std::string>>(
    const std::vector<std::filesystem::path>& executables)>;

// Rows from a process snapshot: programs only, named by the base name of their file, which is what
// the tunnel's program rules match. Pseudo-processes are skipped, and so are programs whose file
// the system withholds (other users'): no name of ours would match them. The first process met
// with a given name (in any letter case) makes the row, sorted by the lower-cased name's bytes;
// each row's icon is `icons`' (null without it).
std::vector<api::ProcessEntry> process_rows(const std::vector<platform::ProcessInfo>& snapshot,
                                            const ProgramIconLookup& icons = {});

// `process_rows` of the running system with the desktop's program icons; blocking, so run it off
// the window's thread.
std::vector<api::ProcessEntry> collect_processes();

}  // namespace velka::core
