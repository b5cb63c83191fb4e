#include "velka/core/shell/machine_description.hpp"

#include "velka/common/utf8.hpp"
#include "velka/common/white_space.hpp"
#include "velka/platform/device_identity.hpp"

namespace velka::core {
namespace {

// What this system is when it cannot tell its name and release.
constexpr std::string_view kFallbackVersion = "Linux";

}  // namespace

const std::string& device_model() {
    // Static initialisation is the one-time guard: concurrent first callers wait for it.
    static const std::string version = [] {
        auto os = platform::os_description();
        return os ? common::utf8_lossy(*os) : std::string(kFallbackVersion);
    }();
    return version;
}

std::optional<std::string> device_label_for(std::optional<std::string_view> name) {
    if (!name) return std::nullopt;
    const auto trimmed = common::trim_white_space(*name);
    if (trimmed.empty() || !common::utf8_is_valid(trimmed)) return std::nullopt;
    return std::string(trimmed) + " (Linux)";
}

std::optional<std::string> device_display_name() {
    auto host = platform::host_name();
    if (!host) return std::nullopt;
    return device_label_for(*host);
}

}  // namespace velka::core
