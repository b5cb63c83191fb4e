/*
 * Keeps secrets in the desktop's Secret Service through libsecret. An entry is identified by the
 * schema and two attributes, the fixed service name and the entry's own name, so get, set and
 * remove must pass the same ones to meet the same item. The calls are synchronous and block until
 * the service answers. A GError becomes a CredentialError and is freed on the way, while a missing
 * entry is reported as an error of its own.
 */
#include <libsecret/secret.h>

#include <cstdlib>
#include <string>

#include "velka/platform/credential_store.hpp"

namespace velka::platform {
namespace {

const SecretSchema* schema() {
    // The null name ends the attribute list. With SECRET_SCHEMA_NONE the schema's name takes part
    // in matching, so changing it would hide the entries already stored.
    static const SecretSchema kSchema = {"org.velka.vpn.Credential",
                                         SECRET_SCHEMA_NONE,
                                         {
                                             {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                             {"username", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                             {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                         },
                                         0,
                                         nullptr,
                                         nullptr,
                                         nullptr,
                                         nullptr,
                                         nullptr,
                                         nullptr,
                                         nullptr};
    return &kSchema;
}

// Takes ownership of a GError and turns it into the store's "not accessible" error.
CredentialError take_error(GError* error) {
    CredentialError out = no_storage_access(error->message ? error->message : "unknown error");
    g_error_free(error);
    return out;
}

}  // namespace

bool SecretServiceCredentialStore::available() {
    // Without a session bus GLib would try to launch one; that is not ours to start.
    const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (bus == nullptr || *bus == '\0') return false;
    GError* error = nullptr;
    // Asks for an open session too, so the answer is true only if secrets can be exchanged, not
    // merely if the service can be reached.
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
    if (error != nullptr) g_error_free(error);
    if (service == nullptr) return false;
    g_object_unref(service);
    return true;
}

std::expected<std::string, CredentialError> SecretServiceCredentialStore::get(
    std::string_view entry) {
    const std::string name(entry);
    GError* error = nullptr;
    gchar* secret =
        secret_password_lookup_sync(schema(), nullptr, &error, "service", kCredentialService.data(),
                                    "username", name.c_str(), nullptr);
    if (error != nullptr) return std::unexpected(take_error(error));
    // Null without an error means that nothing matched.
    if (secret == nullptr) return std::unexpected(no_entry());
    // Copied and freed before the check below, so the bad-encoding return leaks nothing.
    // secret_password_free also wipes the memory, which g_free would not.
    std::string out(secret);
    secret_password_free(secret);
    if (!g_utf8_validate(out.data(), static_cast<gssize>(out.size()), nullptr))
        return std::unexpected(bad_encoding());
    return out;
}

std::expected<void, CredentialError> SecretServiceCredentialStore::set(std::string_view entry,
                                                                       std::string_view secret) {
    if (auto ok = check_secret_limits(secret); !ok) return ok;
    const std::string name(entry);
    const std::string value(secret);
    const std::string label = name + "." + std::string(kCredentialService);
    GError* error = nullptr;
    // Storing under attributes that already exist in the collection updates that item, so this
    // both adds and replaces. The last nullptr ends the variable list of attributes.
    const gboolean stored = secret_password_store_sync(
        schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value.c_str(), nullptr, &error,
        "service", kCredentialService.data(), "username", name.c_str(), nullptr);
    if (error != nullptr) return std::unexpected(take_error(error));
    if (!stored) return std::unexpected(platform_failure("the secret was not stored"));
    return {};
}

std::expected<void, CredentialError> SecretServiceCredentialStore::remove(std::string_view entry) {
    const std::string name(entry);
    GError* error = nullptr;
    const gboolean removed =
        secret_password_clear_sync(schema(), nullptr, &error, "service", kCredentialService.data(),
                                   "username", name.c_str(), nullptr);
    if (error != nullptr) return std::unexpected(take_error(error));
    // False without an error means there was nothing to delete, so removing an entry twice gives
    // no_entry() the second time.
    if (!removed) return std::unexpected(no_entry());
    return {};
}

}  // namespace velka::platform
