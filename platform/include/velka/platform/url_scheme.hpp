#pragma once

// Registers the program as the user's handler of a URL scheme, so that the desktop starts it with
// the link as its argument.

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velka/platform/process.hpp"

namespace velka::platform {

struct UrlSchemeRegistration {
    std::string scheme{};                      // e.g. "velkavpn"
    std::string app_name{};                    // shown by the desktop
    std::filesystem::path program{};           // absolute path of the program
    std::filesystem::path applications_dir{};  // user_data_dir() / "applications" outside tests
    std::vector<std::filesystem::path> system_data_dirs{};  // system_data_dirs() outside tests
};

// The name of the package's desktop entry, and the one a build that is not installed registers
// its scheme under, so that it never hides the package's entry from the menu.
inline constexpr std::string_view kPackagedEntryFile = "velka-vpn.desktop";
inline constexpr std::string_view kLocalEntryFile = "velka-vpn-local.desktop";

// The package's desktop entry when `reg.program` is the client the package installed beside it:
// "<prefix>/share/applications/velka-vpn.desktop" in one of the system data folders, with the
// program at "<prefix>/lib/velka-vpn/velka_vpn". Nothing for any other build.
std::optional<std::filesystem::path> packaged_desktop_entry(const UrlSchemeRegistration& reg);

// The installed client: the package's entry already holds the scheme, so nothing is written; an
// entry an earlier client wrote under the package's name in `applications_dir` (it hid the menu
// entry) is removed. Any other build writes "<applications_dir>/velka-vpn-local.desktop" with
// MimeType x-scheme-handler/<scheme>, kept out of menus, and makes it the default handler with
// `xdg-mime default` (an argument list, no shell).
std::expected<void, std::string> register_url_scheme(
    ProcessRunner& runner, const UrlSchemeRegistration& reg,
    std::chrono::milliseconds timeout = std::chrono::seconds(10));

}  // namespace velka::platform
