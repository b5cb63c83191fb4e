#include "velka/platform/files.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "velka/platform/os_error.hpp"
#include "velka/platform/unique_fd.hpp"

namespace velka::platform {
namespace {

// Writes what it can; callers of these helpers ignore partial writes by design.
void write_ignoring_errors(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

bool write_to(const std::filesystem::path& file, int flags, std::string_view bytes,
              std::uint32_t mode) {
    UniqueFd fd(::open(file.c_str(), flags | O_WRONLY | O_CLOEXEC | O_NOFOLLOW, mode));
    if (!fd) return false;
    write_ignoring_errors(fd.get(), bytes);
    return true;
}

}  // namespace

std::expected<void, std::string> ensure_private_folder(const std::filesystem::path& dir) {
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        return std::unexpected(
            fmt::format("cannot create {}: {}", dir.native(), os_error_text(errno)));
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0)
        return std::unexpected(
            fmt::format("cannot inspect {}: {}", dir.native(), os_error_text(errno)));
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0)
        return std::unexpected(
            fmt::format("{} is not a private folder of this user", dir.native()));
    return {};
}

bool append_to_file(const std::filesystem::path& file, std::string_view bytes, std::uint32_t mode) {
    return write_to(file, O_APPEND | O_CREAT, bytes, mode);
}

bool overwrite_in_place(const std::filesystem::path& file, std::string_view bytes) {
    return write_to(file, O_TRUNC, bytes, 0);
}

std::optional<FileTime> last_write_time(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return FileTime{st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
}

}  // namespace velka::platform
