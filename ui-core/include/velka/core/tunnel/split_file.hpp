#pragma once

// Reading back `split.json`, the split-tunnel text that the connect prefers to the rules the page
// sends (the shell's save_split_config writes it).

#include <optional>
#include <string>

namespace velka::core {

// The file's text trimmed of Unicode white space; none when the file is missing, unreadable, not
// UTF-8, or trims to nothing, "null" or "off" (exactly).
std::optional<std::string> read_split_config();

}  // namespace velka::core
