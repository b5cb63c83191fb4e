/*
 * Keeps the device token and two login and password pairs in the credential store, each under its
 * own entry name, and builds the JSON replies that report them. Loading turns a failure into an
 * empty optional, while saving and deleting hand the store's error back to the caller. The public
 * functions choose the entry, and the helpers above them do the decoding, encoding and error
 * handling. logout goes further and also empties the token slots of AppState, so the stored and
 * the in-memory session end together.
 */
#include "velka/core/account/credentials.hpp"

#include "velka/common/json.hpp"
#include "velka/core/app_state.hpp"
#include "velka/platform/device_identity.hpp"

namespace velka::core {
namespace json = common::json;
namespace {

// Anything but a value from get() becomes nullopt, and the reason is not passed on.
std::optional<std::string> load_entry(CredentialStore& store, std::string_view entry) {
    auto value = store.get(entry);
    if (!value) return std::nullopt;
    return std::move(*value);
}

// Text that does not decode as a StoredLogin counts as no login at all. The entry itself stays as
// it is until a save or a delete touches it.
std::optional<api::StoredLogin> load_login(CredentialStore& store, std::string_view entry) {
    auto text = load_entry(store, entry);
    if (!text) return std::nullopt;
    auto login = json::decode<api::StoredLogin>(*text);
    if (!login) return std::nullopt;
    return std::move(*login);
}

// Login and password go into one JSON text under one entry, so a single set replaces both and a
// pair never mixes two saves.
std::expected<void, CredentialError> save_login(CredentialStore& store, std::string_view entry,
                                                std::string_view login, std::string_view password) {
    return store.set(entry,
                     json::encode(api::StoredLogin{std::string(login), std::string(password)}));
}

std::expected<void, CredentialError> delete_entry(CredentialStore& store, std::string_view entry) {
    auto removed = store.remove(entry);
    // An entry that is already gone counts as deleted, so deleting twice succeeds; other kinds of
    // error reach the caller.
    if (!removed && removed.error().kind != platform::CredentialErrorKind::NoEntry) return removed;
    return {};
}

}  // namespace

std::optional<std::string> load_device_token(CredentialStore& store) {
    return load_entry(store, kDeviceTokenEntry);
}
std::expected<void, CredentialError> save_device_token(CredentialStore& store,
                                                       std::string_view token) {
    return store.set(kDeviceTokenEntry, token);
}
std::expected<void, CredentialError> delete_device_token(CredentialStore& store) {
    return delete_entry(store, kDeviceTokenEntry);
}

std::optional<api::StoredLogin> load_remembered_login(CredentialStore& store) {
    return load_login(store, kRememberEntry);
}
std::expected<void, CredentialError> save_remembered_login(CredentialStore& store,
                                                           std::string_view login,
                                                           std::string_view password) {
    return save_login(store, kRememberEntry, login, password);
}
std::expected<void, CredentialError> delete_remembered_login(CredentialStore& store) {
    return delete_entry(store, kRememberEntry);
}

std::optional<api::StoredLogin> load_credentials(CredentialStore& store) {
    return load_login(store, kCredentialsEntry);
}
std::expected<void, CredentialError> save_credentials(CredentialStore& store,
                                                      std::string_view login,
                                                      std::string_view password) {
    return save_login(store, kCredentialsEntry, login, password);
}
std::expected<void, CredentialError> delete_credentials(CredentialStore& store) {
    return delete_entry(store, kCredentialsEntry);
}

std::string device_material(const std::filesystem::path& machine_id_file) {
    return platform::machine_guid(machine_id_file).value_or(std::string(kUnknownMachine));
}

// Answers with the login name alone, as a JSON string, and leaves the password out.
std::string get_login_reply(CredentialStore& store) {
    auto login = load_credentials(store);
    return login ? json::encode(login->login) : "null";
}

// Unlike get_login_reply this encodes the whole pair, password included.
std::string get_remembered_reply(CredentialStore& store) {
    auto login = load_remembered_login(store);
    return login ? json::encode(*login) : "null";
}

// The results of both deletes are dropped so that the slots are emptied even when the store
// refuses. The remembered login is kept on purpose of the separate entry: only
// delete_remembered_login removes it. A caller that still needs the session token, as sign_out
// does, has to take it from the slot first.
std::string logout(AppState& state) {
    (void)delete_device_token(*state.credential_store);
    (void)delete_credentials(*state.credential_store);
    state.session_token_slot.set(std::nullopt);
    state.registration_token_slot.set(std::nullopt);
    return "null";
}

}  // namespace velka::core
