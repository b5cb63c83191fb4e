#include "velka/installer/staged_package.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "velka/platform/os_error.hpp"
#include "velka/platform/unique_fd.hpp"

namespace velka::installer {
namespace {

constexpr std::string_view kCopyName = "velka-vpn.deb";

std::string open_failure(const std::filesystem::path& package, int error) {
    if (error == ELOOP) return fmt::format("пакет — символическая ссылка: {}", package.string());
    return fmt::format("не удалось открыть пакет {}: {}", package.string(),
                       platform::os_error_text(error));
}

}  // namespace

std::expected<StagedPackage, std::string> stage_package(
    const std::filesystem::path& package, platform::UserId owner,
    const std::filesystem::path& staging_dir, std::uint64_t max_bytes,
    const std::function<void(std::span<const std::byte>)>& on_piece) {
    // O_NONBLOCK: opening a FIFO returns at once instead of waiting for a writer.
    platform::UniqueFd in(
        ::open(package.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (!in) return std::unexpected(open_failure(package, errno));
    struct stat st {};
    if (::fstat(in.get(), &st) != 0) return std::unexpected(open_failure(package, errno));
    if (!S_ISREG(st.st_mode))
        return std::unexpected(fmt::format("пакет не обычный файл: {}", package.string()));
    if (st.st_uid != owner && st.st_uid != 0)
        return std::unexpected(
            fmt::format("пакет принадлежит другому пользователю (uid {})", st.st_uid));
    const auto too_large = [&] {
        return std::unexpected(fmt::format("пакет больше {} МиБ", max_bytes / (1024 * 1024)));
    };
    if (static_cast<std::uint64_t>(st.st_size) > max_bytes) return too_large();

    auto folder = platform::ScratchFolder::create(staging_dir);
    if (!folder)
        return std::unexpected(
            fmt::format("не удалось создать папку для пакета: {}", folder.error()));
    auto out = folder->create_file(kCopyName, 0600);
    if (!out) return std::unexpected(fmt::format("не удалось скопировать пакет: {}", out.error()));

    std::array<std::byte, 1 << 16> buffer;
    std::uint64_t total = 0;
    for (;;) {
        const ssize_t n = ::read(in.get(), buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(
                fmt::format("не удалось прочитать пакет: {}", platform::os_error_text(errno)));
        }
        if (n == 0) break;
        // The file may grow while it is read; the limit holds for what is copied.
        total += static_cast<std::uint64_t>(n);
        if (total > max_bytes) return too_large();
        const std::span<const std::byte> piece(buffer.data(), static_cast<std::size_t>(n));
        if (auto written = platform::write_fully(out->get(), piece); !written)
            return std::unexpected(
                fmt::format("не удалось скопировать пакет: {}", written.error()));
        on_piece(piece);
    }
    if (::fsync(out->get()) != 0)
        return std::unexpected(
            fmt::format("не удалось скопировать пакет: {}", platform::os_error_text(errno)));
    auto file = folder->path() / kCopyName;
    return StagedPackage{std::move(*folder), std::move(file)};
}

}  // namespace velka::installer
