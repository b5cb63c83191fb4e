#include "velka/platform/testing/containment_support.hpp"

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

namespace velka::platform::testing {

std::optional<std::string> why_no_containment() {
    if (::geteuid() != 0) return "needs root to contain a child";
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(::unshare(CLONE_NEWNS) == 0 ? 0 : 1);
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0)
        return "this system gives no mount namespaces";
    return std::nullopt;
}

}  // namespace velka::platform::testing
