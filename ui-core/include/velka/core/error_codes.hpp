#pragma once

// The closed list of codes a failed command carries beside its text, so the page reacts to what
// happened and never to the wording shown to the user.

#include <cstdint>
#include <optional>
#include <string_view>

namespace velka::core {

enum class ErrorCode : std::uint8_t {
    // Another device holds the WireGuard session.
    WgBusy,
    // The backend is out of reach and the chosen pool is not the cached one.
    OfflinePoolChange,
    // The speed test needs the tunnel down.
    VpnConnected,
    // No token and no stored login.
    NotAuthenticated,
    // The backend refused the stored login; the device has been signed out.
    SessionExpired,
    // The backend has no active subscription for the request.
    NoSubscription,
    // The service does not answer on its socket and could not be started.
    ServiceUnreachable,
    // The system has no systemd to start the service through.
    SystemdMissing,
    // No runnable sing-box was found.
    SingboxMissing,
    // sing-box was found but did not start or did not stay up.
    SingboxFailed,
    // The kill switch's block stands: the machine is cut off until a disconnect or a connect.
    KillSwitchBlocking,
    // The service of this computer serves another user: it refuses this one.
    ServiceInUse,
};

// The wire name (snake_case), as the page compares it.
std::string_view error_code_name(ErrorCode code);

// The code of a wire name; nothing for a name outside the list.
std::optional<ErrorCode> error_code_from_name(std::string_view name);

}  // namespace velka::core
