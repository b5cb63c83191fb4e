#pragma once

// Registers the program as the user's handler of a URL scheme, so that the desktop starts it with
// the link as its argument.

#include <chrono>
#include <expected>
#include <filesystem>
#include <string>

#include "velka/platform/process.hpp"

namespace velka::platform {

struct UrlSchemeRegistration {
    std::string scheme{};                      // e.g. "velkavpn"
    std::string app_name{};                    // shown by the desktop
    std::filesystem::path program{};           // absolute path of the program
    std::filesystem::path applications_dir{};  // user_data_dir() / "applications" outside tests
};

// Writes "<applications_dir>/velka-vpn.desktop" with MimeType x-scheme-handler/<scheme> and makes
// it the default handler with `xdg-mime default` (an argument list, no shell).
std::expected<void, std::string> register_url_scheme(
    ProcessRunner& runner, const UrlSchemeRegistration& reg,
    std::chrono::milliseconds timeout = std::chrono::seconds(10));

}  // namespace velka::platform
