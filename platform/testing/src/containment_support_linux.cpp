/*
 * Tells a test whether this process can make a mount namespace, and finds processes by their PID
 * namespace through the links in /proc.
 */
#include "velka/platform/testing/containment_support.hpp"

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

namespace velka::platform::testing {

std::optional<std::string> why_no_containment() {
    if (::geteuid() != 0) return "needs root to contain a child";
    // The attempt is made in a forked child, as a successful unshare would move the calling
    // process itself into a new namespace. The child leaves by _exit, so it runs none of the
    // parent's exit handlers.
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(::unshare(CLONE_NEWNS) == 0 ? 0 : 1);
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0)
        return "this system gives no mount namespaces";
    return std::nullopt;
}

// The link's text names the namespace, in the form pid:[number], so equal texts mean the same
// namespace. Empty when the link cannot be read, for instance because the process has ended.
std::string pid_namespace_of(const std::string& pid) {
    std::error_code ec;
    const auto link = std::filesystem::read_symlink("/proc/" + pid + "/ns/pid", ec);
    return ec ? std::string() : link.string();
}

std::vector<std::string> processes_in(const std::string& ns) {
    std::vector<std::string> found;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        const auto name = entry.path().filename().string();
        // Only all-digit names are processes. One that ends during the walk yields an empty text,
        // so `ns` must not be empty or it would match.
        if (name.find_first_not_of("0123456789") == std::string::npos &&
            pid_namespace_of(name) == ns)
            found.push_back(name);
    }
    return found;
}

}  // namespace velka::platform::testing
