#pragma once

// The file log that both programs share: one plain-text file per log name ("app", "service",
// "singbox"), time-stamped lines, kept below about 5 MiB, cleaned by age. No operation reports a
// failure: a line that cannot be written is lost, a file that cannot be read reads as "".
//
// Writes are serialised by one lock per process. That lock is the innermost lock of both programs:
// never call into anything that takes another lock while holding it (nothing here does).

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velka/platform/user.hpp"

namespace velka::common {

// This process's log folder (the product folder's "logs"), created with its parents on every
// call; a failure to create it is ignored.
std::filesystem::path logs_dir();

// The file of one log: its folder joined with the name and ".log". This process's own folder is
// created when missing; the client's view of the service's logs lies in the service's own folder,
// which is never created here.
std::filesystem::path log_file_path(std::string_view log_name);

// Who besides this process's user may read the log files it makes from now on: the one user they
// are written for (the service's served user), or nobody (the default). A log file is made 0600,
// with an access-list entry for that user alone.
void set_log_reader(std::optional<platform::UserId> reader);

// Appends "[YYYY-MM-DD HH:MM:SS.mmm] " + message + "\n" (local time) to the log, with every CR
// and LF of the message written as "\r" and "\n", so that no text from outside forges a line;
// then cuts the file back to its last 1 MiB from a line start when it has grown above 5 MiB.
void write_log_line(std::string_view log_name, std::string_view message);

// The last `max_bytes` bytes of the log, decoded as UTF-8 with one U+FFFD per maximal ill-formed
// subpart; "" when the file is missing, unreadable or empty.
std::string read_log_tail(std::string_view log_name, std::size_t max_bytes);

// The names of the log files (without ".log") the client can see, sorted byte-wise.
std::vector<std::string> list_log_files();

// Deletes this process's log files last written more than `hours` hours ago.
void cleanup_old_logs(std::uint64_t hours);

}  // namespace velka::common
