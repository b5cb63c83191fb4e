#pragma once

// The reply of `list_processes`: one row per running program, named by its executable.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "velka/common/json.hpp"
#include "velka/platform/process_list.hpp"

namespace velka::core {

namespace json = common::json;

// One running program of the `list_processes` reply.
struct ProcessEntry {
    std::string name;
    std::optional<std::string> path;
    std::optional<std::string> icon;  // "data:image/png;base64,..." or none

    bool operator==(const ProcessEntry&) const = default;
    static constexpr std::string_view json_name = "ProcessEntry";
    static constexpr auto json_fields = std::make_tuple(json::field("name", &ProcessEntry::name),
                                                        json::field("path", &ProcessEntry::path),
                                                        json::field("icon", &ProcessEntry::icon));
};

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
std::vector<ProcessEntry> process_rows(const std::vector<platform::ProcessInfo>& snapshot,
                                       const ProgramIconLookup& icons = {});

// `process_rows` of the running system with the desktop's program icons; blocking, so run it off
// the window's thread.
std::vector<ProcessEntry> collect_processes();

}  // namespace velka::core
