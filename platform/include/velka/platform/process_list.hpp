#pragma once

// A snapshot of the running processes, for the split-tunnel program picker.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace velka::platform {

struct ProcessInfo {
    std::string name;                 // executable file name (or the kernel's short name)
    std::optional<std::string> path;  // full executable path; none when the system withholds it
    bool has_executable = false;      // false for kernel threads and other pseudo-processes
};

// Every process under `proc_root`, in directory order.
std::vector<ProcessInfo> snapshot_processes(const std::filesystem::path& proc_root = "/proc");

}  // namespace velka::platform
