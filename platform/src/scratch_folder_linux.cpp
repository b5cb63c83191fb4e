/*
 * Makes temporary folders with unique names that are deleted along with their owner, and offers
 * helpers to create files in them, empty a folder and write a whole buffer. A ScratchFolder owns
 * what path_ names; an empty path_ means it owns nothing.
 */
#include "velka/platform/scratch_folder.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "velka/platform/files.hpp"
#include "velka/platform/os_error.hpp"

namespace velka::platform {

std::expected<ScratchFolder, std::string> ScratchFolder::create(
    const std::filesystem::path& parent) {
    if (auto ok = ensure_own_folder(parent, 0700); !ok) return std::unexpected(ok.error());
    std::string name = (parent / "run-XXXXXX").string();
    if (::mkdtemp(name.data()) == nullptr)
        return std::unexpected(
            fmt::format("cannot create a folder in {}: {}", parent.native(), os_error_text(errno)));
    return ScratchFolder(std::filesystem::path(name));
}

// exchange leaves other.path_ empty for certain, which a plain move does not promise. A name left
// behind would make other's destructor delete the folder now held here.
ScratchFolder::ScratchFolder(ScratchFolder&& other) noexcept
    : path_(std::exchange(other.path_, {})) {}

ScratchFolder& ScratchFolder::operator=(ScratchFolder&& other) noexcept {
    if (this != &other) {
        // old takes over the present folder and deletes it when this block ends.
        ScratchFolder old(std::move(*this));
        path_ = std::exchange(other.path_, {});
    }
    return *this;
}

ScratchFolder::~ScratchFolder() {
    if (path_.empty()) return;
    std::error_code ec;
    // The error is dropped because a destructor must not throw; what could not be deleted stays.
    std::filesystem::remove_all(path_, ec);
}

std::expected<UniqueFd, std::string> ScratchFolder::create_file(std::string_view name,
                                                                std::uint32_t mode) const {
    const auto file = path_ / name;
    // O_EXCL refuses a name that already exists, even as a symbolic link.
    UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!fd)
        return std::unexpected(
            fmt::format("cannot create {}: {}", file.native(), os_error_text(errno)));
    // The mode is exact whatever the umask.
    if (::fchmod(fd.get(), mode) != 0)
        return std::unexpected(
            fmt::format("cannot set the mode of {}: {}", file.native(), os_error_text(errno)));
    return fd;
}

void clear_folder(const std::filesystem::path& dir) {
    std::error_code ec;
    // remove_all removes a symbolic link itself, never what it points to.
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code ignored;
        std::filesystem::remove_all(it->path(), ignored);
    }
}

std::expected<void, std::string> write_fully(int fd, std::span<const std::byte> bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(os_error_text(errno));
        }
        // write may take only a part: if 4 of 10 bytes went out, the next turn sends the other 6.
        bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
    return {};
}

}  // namespace velka::platform
