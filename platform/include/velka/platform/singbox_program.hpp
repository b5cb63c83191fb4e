#pragma once

// Where the client and the service find the sing-box program: one rule for both, so that whatever
// runs the tunnel also runs the speed test's private proxies.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace velka::platform {

inline constexpr std::string_view kSingboxName = "sing-box";
// Where sing-box's own Debian packages install it.
inline constexpr std::string_view kSystemSingbox = "/usr/bin/sing-box";

// The places, looked at in this order: `env_dir` (VELKA_SINGBOX_DIR, absolute values only: the
// tests and the demo), `system_program`, then `service_dir` (the service program's folder) and its
// "resources" folder.
struct SingboxPlaces {
    std::optional<std::filesystem::path> env_dir;
    std::filesystem::path service_dir;
    std::filesystem::path system_program{kSystemSingbox};
};

// This process's places: VELKA_SINGBOX_DIR from its environment, beside `service_dir`.
SingboxPlaces singbox_places(std::filesystem::path service_dir);

// The first place that holds sing-box (any entry: what it is, is for the caller to check); when
// none does, the places searched, joined by ", ", for the caller to name. Never a relative path:
// a place that is not absolute is passed over.
std::expected<std::filesystem::path, std::string> find_singbox(const SingboxPlaces& places);

}  // namespace velka::platform
