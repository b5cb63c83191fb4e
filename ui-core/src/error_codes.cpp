/*
 * Translates error codes to text names and back by scanning one shared table, so the two
 * directions cannot disagree.
 */
#include "velka/core/error_codes.hpp"

#include <array>
#include <utility>

namespace velka::core {
namespace {

// A new code needs a row and a larger count. Too many rows fail to compile, but too few leave a
// zeroed row with an empty name.
constexpr std::array<std::pair<ErrorCode, std::string_view>, 12> kNames{{
    {ErrorCode::WgBusy, "wg_busy"},
    {ErrorCode::OfflinePoolChange, "offline_pool_change"},
    {ErrorCode::VpnConnected, "vpn_connected"},
    {ErrorCode::NotAuthenticated, "not_authenticated"},
    {ErrorCode::SessionExpired, "session_expired"},
    {ErrorCode::NoSubscription, "no_subscription"},
    {ErrorCode::ServiceUnreachable, "service_unreachable"},
    {ErrorCode::SystemdMissing, "systemd_missing"},
    {ErrorCode::SingboxMissing, "singbox_missing"},
    {ErrorCode::SingboxFailed, "singbox_failed"},
    {ErrorCode::KillSwitchBlocking, "kill_switch_blocking"},
    {ErrorCode::ServiceInUse, "service_in_use"},
}};

}  // namespace

// A code without a row gives an empty view; other results point at string literals and stay valid.
std::string_view error_code_name(ErrorCode code) {
    for (const auto& [c, name] : kNames)
        if (c == code) return name;
    return {};
}

std::optional<ErrorCode> error_code_from_name(std::string_view name) {
    for (const auto& [c, n] : kNames)
        if (n == name) return c;
    return std::nullopt;
}

}  // namespace velka::core
