#pragma once

#include <filesystem>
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

// The served user's product folder, where the client keeps the files its configurations name:
// $LOCALAPPDATA/VelkaVPN when the service was given LOCALAPPDATA, else the user's
// ~/.local/share/VelkaVPN; nothing when there is no served user.
std::optional<std::filesystem::path> client_product_dir();

}  // namespace velka::service
