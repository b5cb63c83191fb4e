#include "velka/platform/url_scheme.hpp"

#include <fmt/format.h>

#include <system_error>

#include "velka/platform/atomic_file.hpp"
#include "velka/platform/desktop_entry.hpp"

namespace velka::platform {

std::expected<void, std::string> register_url_scheme(ProcessRunner& runner,
                                                     const UrlSchemeRegistration& reg,
                                                     std::chrono::milliseconds timeout) {
    if (reg.program.empty() || !reg.program.is_absolute())
        return std::unexpected("the program's own path is unknown");
    std::error_code ec;
    std::filesystem::create_directories(reg.applications_dir, ec);
    if (ec) return std::unexpected(fmt::format("{} (os error {})", ec.message(), ec.value()));
    const std::string mime = "x-scheme-handler/" + reg.scheme;
    const std::string file_name = "velka-vpn.desktop";
    auto written = write_file_atomic(reg.applications_dir / file_name,
                                     desktop_entry_text({.name = reg.app_name,
                                                         .exec = reg.program,
                                                         .takes_url = true,
                                                         .mime_type = mime,
                                                         .no_display = true}),
                                     0644);
    if (!written) return written;
    auto result = runner.run_capture({"xdg-mime", "default", file_name, mime}, timeout);
    if (!result) return std::unexpected(fmt::format("xdg-mime: {}", result.error()));
    if (!result->status.success())
        return std::unexpected(fmt::format("xdg-mime: {}", result->status.describe()));
    return {};
}

}  // namespace velka::platform
