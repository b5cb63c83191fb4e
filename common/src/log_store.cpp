#include "velka/common/log_store.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <algorithm>
#include <ctime>
#include <fstream>
#include <mutex>
#include <optional>
#include <set>

#include "log_store_detail.hpp"
#include "velka/common/utf8.hpp"
#include "velka/platform/atomic_file.hpp"
#include "velka/platform/files.hpp"
#include "velka/platform/paths.hpp"

namespace velka::common {
namespace fs = std::filesystem;

namespace {

// Where the kept part of an over-long log starts: just after the first line break within its last
// `keep` bytes, or at the start of those bytes when they hold none.
std::size_t cut_back_start(std::string_view content, std::size_t keep) {
    const std::size_t from = content.size() > keep ? content.size() - keep : 0;
    const std::size_t nl = content.find('\n', from);
    return nl == std::string_view::npos ? from : nl + 1;
}

// A log name must be a bare file stem: anything that could reach another folder is refused.
bool is_bare_log_name(std::string_view name) {
    return !name.empty() && name != "." && name != ".." &&
           name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

// Every entry is one line: a line break in text from outside (a deep link's fields, a backend's
// message, a program's output) would otherwise let that text forge entries of its own, so CR and
// LF are written as the two characters "\r" and "\n".
void append_one_line(std::string& line, std::string_view message) {
    for (const char c : message) {
        if (c == '\n')
            line += "\\n";
        else if (c == '\r')
            line += "\\r";
        else
            line += c;
    }
}

constexpr std::uintmax_t kLogSizeLimit = 5'242'880;
constexpr std::size_t kLogKeepBytes = 1'048'576;

}  // namespace

namespace detail {

std::string format_log_stamp(std::chrono::system_clock::time_point t) {
    using namespace std::chrono;
    const auto ms = floor<milliseconds>(t);
    const std::time_t secs = system_clock::to_time_t(floor<seconds>(ms));
    std::tm local{};
    ::localtime_r(&secs, &local);
    const auto millis = (ms.time_since_epoch() % 1000).count();
    return fmt::format("{:%Y-%m-%d %H:%M:%S}.{:03}", local, millis);
}

void cut_back_if_larger(const fs::path& file, std::uintmax_t limit, std::size_t keep) {
    std::error_code ec;
    const auto size = fs::file_size(file, ec);
    if (ec || size <= limit) return;
    const auto content = platform::read_file(file, SIZE_MAX);
    if (!content) return;
    const std::string_view kept = std::string_view(*content).substr(cut_back_start(*content, keep));
    // Truncated in place rather than replaced, so the file keeps its identity for other writers.
    (void)platform::overwrite_in_place(file, kept);
}

}  // namespace detail

namespace {

// Created with the process and never destroyed, so a line logged while statics are torn down at
// exit still finds its lock.
std::mutex& log_mutex() {
    static auto* m = new std::mutex;
    return *m;
}

// Under the log lock.
std::optional<platform::UserId>& log_reader() {
    static std::optional<platform::UserId> reader;
    return reader;
}

fs::path ensure_dir(fs::path dir) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    return dir;
}

fs::path log_file_in(const fs::path& dir, std::string_view log_name) {
    return dir / (std::string(log_name) + ".log");
}

// The stem of a directory entry that counts as a log: the part before the last dot when what
// follows is exactly "log" and the dot does not open the name.
std::optional<std::string> log_stem(const std::string& file_name) {
    const auto dot = file_name.rfind('.');
    if (dot == std::string::npos || dot == 0 || file_name.compare(dot + 1, 4, "log") != 0 ||
        file_name.size() != dot + 4)
        return std::nullopt;
    return file_name.substr(0, dot);
}

// Calls `visit(stem, path)` for every readable log entry of `dir`; unreadable entries are skipped.
template <typename Visit>
void for_each_log_entry(const fs::path& dir, Visit visit) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const fs::path& p = it->path();
        if (auto stem = log_stem(p.filename().string())) visit(*stem, p);
    }
}

}  // namespace

fs::path logs_dir() {
    return ensure_dir(platform::product_dir() / "logs");
}

fs::path log_file_path(std::string_view log_name) {
    const fs::path dir = platform::log_dir_for(log_name);
    // Only this process's own folder is made: the client reading the service's logs must never
    // make the service's folder, which only the service may create (root's, checked at its start).
    if (dir == platform::product_dir() / "logs") ensure_dir(dir);
    return log_file_in(dir, log_name);
}

void write_log_line(std::string_view log_name, std::string_view message) {
    std::lock_guard lock(log_mutex());
    // Stamped under the lock so that one process's lines stand in the order of their stamps.
    const auto now = std::chrono::system_clock::now();
    if (!is_bare_log_name(log_name)) return;
    // A writer of a log makes its folder, whichever it is.
    const fs::path path = log_file_in(ensure_dir(platform::log_dir_for(log_name)), log_name);

    std::string line;
    line.reserve(message.size() + 28);
    line += '[';
    line += detail::format_log_stamp(now);
    line += "] ";
    append_one_line(line, message);
    line += '\n';
    // What a log holds (the destinations a user visits) is read by that user alone: the client
    // reads the service's logs through the access-list entry of the user they are written for. A
    // symlink planted in the folder is never followed, so a log write cannot be turned onto
    // another file.
    (void)platform::append_to_file(path, line, 0600, log_reader());
    detail::cut_back_if_larger(path, kLogSizeLimit, kLogKeepBytes);
}

void set_log_reader(std::optional<platform::UserId> reader) {
    std::lock_guard lock(log_mutex());
    log_reader() = reader;
}

std::string read_log_tail(std::string_view log_name, std::size_t max_bytes) {
    if (!is_bare_log_name(log_name)) return {};
    std::ifstream in(log_file_path(log_name), std::ios::binary | std::ios::ate);
    if (!in) return {};
    const std::streamoff size = in.tellg();
    if (size <= 0) return {};
    const auto take = std::min<std::uintmax_t>(static_cast<std::uintmax_t>(size), max_bytes);
    std::string tail(static_cast<std::size_t>(take), '\0');
    in.seekg(size - static_cast<std::streamoff>(take));
    in.read(tail.data(), static_cast<std::streamsize>(take));
    tail.resize(static_cast<std::size_t>(in.gcount()));
    return utf8_lossy(tail);
}

std::vector<std::string> list_log_files() {
    // The client sees its own folder and the service's; a name is listed from the folder in which
    // `log_file_path` would find it, so every listed name can be read back.
    std::set<fs::path> folders{logs_dir(), platform::log_dir_for("service")};
    std::set<std::string> names;  // std::string orders byte-wise (unsigned), as required
    for (const auto& dir : folders) {
        for_each_log_entry(dir, [&](const std::string& stem, const fs::path&) {
            if (utf8_is_valid(stem) && platform::log_dir_for(stem) == dir) names.insert(stem);
        });
    }
    return {names.begin(), names.end()};
}

void cleanup_old_logs(std::uint64_t hours) {
    using namespace std::chrono;
    // File times cannot go back before 1601-01-01 UTC; a cut-off earlier than that is the epoch.
    constexpr std::int64_t kFileTimeOrigin = -11'644'473'600;
    const auto now = system_clock::now().time_since_epoch();
    const std::int64_t now_sec = duration_cast<seconds>(now).count();
    std::int64_t cut_sec = 0;
    std::int64_t cut_nsec = 0;
    if (hours <= static_cast<std::uint64_t>(now_sec - kFileTimeOrigin) / 3600) {
        cut_sec = now_sec - static_cast<std::int64_t>(hours) * 3600;
        cut_nsec = duration_cast<nanoseconds>(now - seconds(now_sec)).count();
    }
    for_each_log_entry(logs_dir(), [&](const std::string&, const fs::path& p) {
        const auto written = platform::last_write_time(p);
        if (!written) return;
        const bool older = written->seconds < cut_sec ||
                           (written->seconds == cut_sec && written->nanoseconds < cut_nsec);
        std::error_code ec;
        if (older) fs::remove(p, ec);
    });
}

}  // namespace velka::common
