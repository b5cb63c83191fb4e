#include "velka/installer/staged_package.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "velka/platform/os_error.hpp"

namespace velka::installer {
namespace {

constexpr std::string_view kCopyName = "velka-vpn.deb";

std::string too_large(std::uint64_t max_bytes) {
    return fmt::format("пакет больше {} МиБ", max_bytes / (1024 * 1024));
}

}  // namespace

std::expected<StagedPackage, std::string> stage_package(
    const std::filesystem::path& package, const platform::Identity& reader,
    const std::filesystem::path& staging_dir, std::uint64_t max_bytes,
    const std::function<void(std::span<const std::byte>)>& on_piece) {
    auto in = platform::open_user_file(package, reader, max_bytes);
    if (!in) return std::unexpected(fmt::format("пакет не открыт: {}", in.error().message));

    auto folder = platform::ScratchFolder::create(staging_dir);
    if (!folder)
        return std::unexpected(
            fmt::format("не удалось создать папку для пакета: {}", folder.error()));
    auto out = folder->create_file(kCopyName, 0600);
    if (!out) return std::unexpected(fmt::format("не удалось скопировать пакет: {}", out.error()));

    std::array<std::byte, 1 << 16> buffer;
    std::uint64_t total = 0;
    for (;;) {
        const ssize_t n = ::read(in->get(), buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(
                fmt::format("не удалось прочитать пакет: {}", platform::os_error_text(errno)));
        }
        if (n == 0) break;
        // The file may grow while it is read; the limit holds for what is copied.
        total += static_cast<std::uint64_t>(n);
        if (total > max_bytes) return std::unexpected(too_large(max_bytes));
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
