#pragma once

#include <optional>

#include "velka/platform/user.hpp"

namespace velka::service {

// The user this service works for: $VELKA_CLIENT_UID, else $PKEXEC_UID, else $SUDO_UID (the
// first that is set and a valid uid).
std::optional<platform::UserId> served_client_uid();

// Who may drive the service: root and the served user; nobody else.
struct PeerAccess {
    std::optional<platform::UserId> client_uid;

    static PeerAccess from_environment() { return {served_client_uid()}; }
    bool allows(platform::UserId peer) const {
        return peer == 0 || (client_uid && peer == *client_uid);
    }
};

}  // namespace velka::service
