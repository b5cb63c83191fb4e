#include "velka/installer/staged_package.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>

#include "velka/platform/os_error.hpp"

namespace velka::installer {
namespace {

constexpr std::string_view kCopyName = "velka-vpn.deb";
// A package of the largest size read off a slow disk; only the user who asked waits on it (their
// FUSE folder can hold the copy no longer than this).
constexpr std::chrono::minutes kCopyWithin{5};

}  // namespace

std::expected<StagedPackage, std::string> stage_package(
    const std::filesystem::path& package, const platform::Identity& reader,
    const std::filesystem::path& staging_dir, std::uint64_t max_bytes,
    const std::function<void(std::span<const std::byte>)>& on_piece) {
    auto folder = platform::ScratchFolder::create(staging_dir);
    if (!folder)
        return std::unexpected(
            fmt::format("не удалось создать папку для пакета: {}", folder.error()));
    auto file = folder->path() / kCopyName;
    // Copied by a child that has become the user: root itself never opens what the user names.
    auto copied = platform::copy_user_file(package, reader, file, max_bytes, {kCopyWithin});
    if (!copied) return std::unexpected(fmt::format("пакет не открыт: {}", copied.error().message));

    // The copy is root's, in root's own folder: what is checked from here on is what is installed.
    platform::UniqueFd in(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!in)
        return std::unexpected(
            fmt::format("не удалось прочитать пакет: {}", platform::os_error_text(errno)));
    std::array<std::byte, 1 << 16> buffer;
    for (;;) {
        const ssize_t n = ::read(in.get(), buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(
                fmt::format("не удалось прочитать пакет: {}", platform::os_error_text(errno)));
        }
        if (n == 0) break;
        on_piece(std::span<const std::byte>(buffer.data(), static_cast<std::size_t>(n)));
    }
    if (::fsync(in.get()) != 0)
        return std::unexpected(
            fmt::format("не удалось скопировать пакет: {}", platform::os_error_text(errno)));
    return StagedPackage{std::move(*folder), std::move(file)};
}

}  // namespace velka::installer
