#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace velka::service {

// The name sing-box gives the tunnel link; the adapter clean-up and the counters look for it.
inline constexpr std::string_view kAdapterName = "VelkaVPN";

// Rewrites a client's sing-box configuration for this machine's tunnel (stack, strict routing,
// link name, the "wg-out" detour of WireGuard endpoints) and writes it back compact with sorted
// keys. The configuration runs as root, so every file it names (log output, cache file, local
// rule sets) must lie inside one of `allowed_dirs`; anything else is refused.
// Errors: "parse: {}", "serialize: {}" or "path: {}".
std::expected<std::string, std::string> adapt_singbox_config(
    std::string_view text, const std::vector<std::filesystem::path>& allowed_dirs);

}  // namespace velka::service
