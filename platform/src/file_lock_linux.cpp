#include "velka/platform/file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>

#include "velka/platform/os_error.hpp"

namespace velka::platform {

std::expected<FileLock, std::string> FileLock::acquire(const std::filesystem::path& lock_file) {
    // Each holder opens its own description, so the lock also excludes other threads of this
    // process, not only other processes.
    UniqueFd fd(::open(lock_file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) return std::unexpected(lock_file.string() + ": " + os_error_text(errno));
    while (::flock(fd.get(), LOCK_EX) != 0) {
        if (errno != EINTR)
            return std::unexpected(lock_file.string() + ": " + os_error_text(errno));
    }
    return FileLock(std::move(fd));
}

}  // namespace velka::platform
