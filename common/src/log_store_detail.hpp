#pragma once

// Pieces of the log store exposed to its tests, so the size thresholds and the clock can be
// exercised without writing megabytes through the public calls.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace velka::common::detail {

// "YYYY-MM-DD HH:MM:SS.mmm" in local time, milliseconds truncated.
std::string format_log_stamp(std::chrono::system_clock::time_point t);

// Rewrites the file in place with its kept part when it is larger than `limit` bytes: everything
// after the first line break within its last `keep` bytes, or those bytes whole when they hold
// none.
void cut_back_if_larger(const std::filesystem::path& file, std::uintmax_t limit, std::size_t keep);

}  // namespace velka::common::detail
