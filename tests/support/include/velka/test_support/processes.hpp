// What tests read of running processes: children by their parent, and the stand-in sing-box's
// trace of starts and exits.
#pragma once

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace velka::test {

// The processes whose parent is `parent` now.
inline std::vector<int> children_of(int parent) {
    std::vector<int> found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        std::getline(stat, line);
        // "pid (comm) state ppid ...": comm may hold blanks, so read after its closing bracket.
        const auto close = line.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(line.substr(close + 2));
        char state = 0;
        int ppid = 0;
        rest >> state >> ppid;
        if (ppid == parent) found.push_back(std::stoi(name));
    }
    return found;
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
