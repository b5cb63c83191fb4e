#pragma once

// The three credential-store entries of the signed-in user, under the service "VelkaVPN":
// "device-jwt" (the session token), "remember" (the sign-in screen's remembered login) and
// "credentials" (the login used for silent re-authentication). Loads read every failure as absence;
// deletes count a missing entry as success; saves return the store's error.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "velka/api/records/signin.hpp"
#include "velka/platform/credential_store.hpp"

namespace velka::core {

struct AppState;

using platform::CredentialError;
using platform::CredentialStore;

inline constexpr std::string_view kDeviceTokenEntry = "device-jwt";
inline constexpr std::string_view kRememberEntry = "remember";
inline constexpr std::string_view kCredentialsEntry = "credentials";

std::optional<std::string> load_device_token(CredentialStore& store);
std::expected<void, CredentialError> save_device_token(CredentialStore& store,
                                                       std::string_view token);
std::expected<void, CredentialError> delete_device_token(CredentialStore& store);

std::optional<api::StoredLogin> load_remembered_login(CredentialStore& store);
std::expected<void, CredentialError> save_remembered_login(CredentialStore& store,
                                                           std::string_view login,
                                                           std::string_view password);
std::expected<void, CredentialError> delete_remembered_login(CredentialStore& store);

std::optional<api::StoredLogin> load_credentials(CredentialStore& store);
std::expected<void, CredentialError> save_credentials(CredentialStore& store,
                                                      std::string_view login,
                                                      std::string_view password);
std::expected<void, CredentialError> delete_credentials(CredentialStore& store);

// The device identifier sent at every sign-in: the machine's GUID, read anew at every call, or
// "velka-windows-unknown-machine" when it cannot be read. Never fails.
std::string device_material(const std::filesystem::path& machine_id_file = "/etc/machine-id");

inline constexpr std::string_view kUnknownMachine = "velka-windows-unknown-machine";

// Replies of the commands `get_login` (the stored login as a JSON string, or null) and
// `get_remembered` (the remembered login as an object, or null), as JSON text.
std::string get_login_reply(CredentialStore& store);
std::string get_remembered_reply(CredentialStore& store);

// The command `logout`: deletes the stored token and login (failures ignored), keeps the
// remembered login, clears the session token and a pending registration's pairing token. Replies
// null.
std::string logout(AppState& state);

}  // namespace velka::core
