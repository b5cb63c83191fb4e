// What tests read of running processes: children by their parent, and the stand-in sing-box's
// trace of starts and exits.
#pragma once

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace velka::test {

// One process's "pid (comm) state ppid ..." line, read after the bracket that ends comm (which
// may hold blanks): its name, state and parent; nothing once it is gone.
struct ProcessStat {
    std::string name;
    char state = 0;
    int parent = 0;
};
inline std::optional<ProcessStat> process_stat(const std::filesystem::path& proc_entry) {
    std::ifstream stat(proc_entry / "stat");
    std::string line;
    std::getline(stat, line);
    const auto open = line.find('(');
    const auto close = line.rfind(')');
    if (!stat || open == std::string::npos || close == std::string::npos || close < open)
        return std::nullopt;
    ProcessStat out;
    out.name = line.substr(open + 1, close - open - 1);
    std::istringstream rest(line.substr(close + 1));
    rest >> out.state >> out.parent;
    return out;
}

// The processes whose parent is `parent` now; only those whose program is `name` when one is
// given (as the system keeps it: at most 15 characters).
inline std::vector<int> children_of(int parent, std::string_view name = {}) {
    std::vector<int> found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string pid = entry.path().filename();
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        const auto stat = process_stat(entry.path());
        if (stat && stat->parent == parent && (name.empty() || stat->name == name))
            found.push_back(std::stoi(pid));
    }
    return found;
}

// Whether a process has ended: a zombie, or gone.
inline bool has_ended(int pid) {
    const auto stat = process_stat("/proc/" + std::to_string(pid));
    return !stat || stat->state == 'Z';
}

// The most stand-ins that ran at once, by the order of the "start " and "exit " lines of the
// trace that FAKE_SINGBOX_TRACE names.
inline int peak_in_trace(const std::filesystem::path& trace) {
    std::ifstream in(trace);
    int now = 0;
    int peak = 0;
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with("start ")) peak = std::max(peak, ++now);
        if (line.starts_with("exit ")) --now;
    }
    return peak;
}

}  // namespace velka::test
