#pragma once

// What the client asks the root installer for: its command line, read strictly. The caller
// chooses only the package, its signature and the offered version; never a program, an
// environment or a dpkg option.

#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace velka::installer {

inline constexpr std::string_view kHelperProgram = "velka-vpn-install-update";

struct UpdateRequest {
    std::filesystem::path package;  // absolute
    std::string signature;          // the base64 of the minisign signature file
    std::string version;            // the offered semantic version
};

// --package P --signature S --version V, each exactly once, in any order. The error is the
// Russian text of a usage fault (exit status 2).
std::expected<UpdateRequest, std::string> parse_update_request(
    std::span<const std::string_view> args);

// A semantic version as Debian writes it: the pre-release's "-x" becomes "~x", which sorts
// before the release as semantic versioning orders it.
std::string debian_version(std::string_view semantic_version);

}  // namespace velka::installer
