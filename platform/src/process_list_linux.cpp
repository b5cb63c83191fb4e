#include "velka/platform/process_list.hpp"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <string_view>

#include "velka/platform/atomic_file.hpp"

namespace velka::platform {
namespace {

bool all_digits(const std::string& s) {
    return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos;
}

}  // namespace

std::vector<ProcessInfo> snapshot_processes(const std::filesystem::path& proc_root) {
    std::vector<ProcessInfo> out;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(proc_root, ec), end; !ec && it != end;
         it.increment(ec)) {
        if (!all_digits(it->path().filename().string())) continue;
        ProcessInfo info;
        char target[PATH_MAX];
        const auto exe = it->path() / "exe";
        const ssize_t n = ::readlink(exe.c_str(), target, sizeof target);
        if (n > 0 && static_cast<std::size_t>(n) < sizeof target) {
            info.path = std::string(target, static_cast<std::size_t>(n));
            // A program whose file was replaced (an upgrade) still has its name.
            constexpr std::string_view kDeleted = " (deleted)";
            if (info.path->ends_with(kDeleted))
                info.path->resize(info.path->size() - kDeleted.size());
            info.has_executable = true;
            info.name = std::filesystem::path(*info.path).filename().string();
        } else {
            // Kernel threads have no executable at all (ENOENT); other users' programs have one
            // that is withheld from us.
            info.has_executable = n < 0 && (errno == EACCES || errno == EPERM);
            auto comm = read_file(it->path() / "comm", 256);
            if (!comm) continue;  // the process ended under us
            if (!comm->empty() && comm->back() == '\n') comm->pop_back();
            info.name = std::move(*comm);
        }
        out.push_back(std::move(info));
    }
    return out;
}

}  // namespace velka::platform
