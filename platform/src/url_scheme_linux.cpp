/*
 * Makes the client the desktop's handler for a URL scheme. If the running program is the packaged
 * client, the package's desktop entry serves and only a leftover entry is cleared away; otherwise
 * a hidden entry is written to applications_dir and xdg-mime is told to use it.
 */
#include "velka/platform/url_scheme.hpp"

#include <fmt/format.h>

#include <system_error>

#include "velka/platform/atomic_file.hpp"
#include "velka/platform/desktop_entry.hpp"

namespace velka::platform {
namespace {

// Where the package puts the client, relative to the prefix whose share/ holds its entry.
constexpr std::string_view kPackagedClient = "lib/velka-vpn/velka_vpn";

DesktopEntry handler_entry(const UrlSchemeRegistration& reg) {
    return {.name = reg.app_name,
            .exec = reg.program,
            .takes_url = true,
            .mime_type = "x-scheme-handler/" + reg.scheme,
            .no_display = true};
}

// The text without its Exec line: an earlier client's entry, whatever program it named.
std::string without_exec(std::string_view text) {
    std::string out;
    while (!text.empty()) {
        const auto end = text.find('\n');
        // The line keeps its newline, so each pass removes at least one character and the pieces
        // join up again unchanged.
        const auto line = text.substr(0, end == std::string_view::npos ? text.size() : end + 1);
        if (!line.starts_with("Exec=")) out += line;
        text.remove_prefix(line.size());
    }
    return out;
}

// The hidden handler entry that clients before this one wrote under the package's name.
void remove_earlier_handler_entry(const UrlSchemeRegistration& reg) {
    const auto file = reg.applications_dir / kPackagedEntryFile;
    const auto text = read_file(file, 1 << 16);
    // The file goes only if it matches the entry built here in everything but its Exec lines. One
    // that was edited, or that came from elsewhere, stays.
    if (text && without_exec(*text) == without_exec(desktop_entry_text(handler_entry(reg)))) {
        std::error_code ec;
        std::filesystem::remove(file, ec);
    }
}

}  // namespace

std::optional<std::filesystem::path> packaged_desktop_entry(const UrlSchemeRegistration& reg) {
    for (const auto& dir : reg.system_data_dirs) {
        const auto entry = dir / "applications" / kPackagedEntryFile;
        std::error_code ec;
        if (!std::filesystem::is_regular_file(entry, ec)) continue;
        // For /usr/share the parent is /usr, so the program compared is
        // /usr/lib/velka-vpn/velka_vpn. equivalent() compares the files themselves, so a link to
        // the client matches too, while a missing file gives an error and counts as no match.
        if (std::filesystem::equivalent(dir.parent_path() / kPackagedClient, reg.program, ec))
            return entry;
    }
    return std::nullopt;
}

std::expected<void, std::string> register_url_scheme(ProcessRunner& runner,
                                                     const UrlSchemeRegistration& reg,
                                                     std::chrono::milliseconds timeout) {
    // The path goes into the entry's Exec line, which is read later by other programs with working
    // folders of their own.
    if (reg.program.empty() || !reg.program.is_absolute())
        return std::unexpected("the program's own path is unknown");
    if (packaged_desktop_entry(reg)) {
        remove_earlier_handler_entry(reg);
        return {};
    }
    std::error_code ec;
    std::filesystem::create_directories(reg.applications_dir, ec);
    if (ec) return std::unexpected(fmt::format("{} (os error {})", ec.message(), ec.value()));
    const auto entry = handler_entry(reg);
    // The entry must be on disk before xdg-mime runs, since that call refers to it by file name
    // alone.
    auto written =
        write_file_atomic(reg.applications_dir / kLocalEntryFile, desktop_entry_text(entry), 0644);
    if (!written) return written;
    auto result = runner.run_capture(
        {"xdg-mime", "default", std::string(kLocalEntryFile), entry.mime_type}, timeout);
    // Two failures are told apart: xdg-mime could not be run to its end, or it ran and reported
    // failure. In both the entry written above stays in place.
    if (!result) return std::unexpected(fmt::format("xdg-mime: {}", result.error()));
    if (!result->status.success())
        return std::unexpected(fmt::format("xdg-mime: {}", result->status.describe()));
    return {};
}

}  // namespace velka::platform
