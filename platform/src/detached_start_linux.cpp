#include "velka/platform/detached_start.hpp"

#include <fcntl.h>
#include <linux/close_range.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "velka/platform/os_error.hpp"
#include "velka/platform/unique_fd.hpp"

namespace velka::platform {

std::expected<void, std::string> start_detached(const std::filesystem::path& program,
                                                const std::vector<std::string>& args) {
    if (!program.is_absolute()) return std::unexpected("not an absolute path: " + program.string());
    // Everything the child needs is prepared here: after fork only system calls are safe.
    std::vector<std::string> argv_text{program.string()};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    // The grandchild reports a failed exec through this pipe; a successful exec closes it.
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return std::unexpected(os_error_text(errno));
    UniqueFd read_end(report[0]), write_end(report[1]);

    const pid_t child = ::fork();
    if (child < 0) return std::unexpected(os_error_text(errno));
    if (child == 0) {
        ::setsid();
        if (::fork() != 0) ::_exit(0);
        const int null = ::open("/dev/null", O_RDWR);
        for (int fd = 0; fd < 3; ++fd) ::dup2(null, fd);
        // Every other descriptor closes at exec, the report pipe included.
        (void)::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
        ::execv(argv[0], argv.data());
        const int error = errno;
        (void)!::write(write_end.get(), &error, sizeof error);
        ::_exit(127);
    }
    write_end.reset();
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    int error = 0;
    ssize_t n;
    while ((n = ::read(read_end.get(), &error, sizeof error)) < 0 && errno == EINTR) {
    }
    if (n == sizeof error) return std::unexpected(os_error_text(error));
    return {};
}

}  // namespace velka::platform
