/*
 * Keeps named secrets for the user in one of two stores: the desktop's Secret Service, reached
 * through libsecret, or a folder with one sealed file for each entry. make_credential_store asks
 * once whether the service can keep secrets and otherwise falls back to the files. Both stores
 * check the size limit before writing and report a secret that is not there as NoEntry. The file
 * store seals the entry name and secret with the DataProtector on the way to disk and checks the
 * name again on the way back.
 */
#include "velka/platform/credential_store.hpp"

#include <fmt/format.h>
#include <libsecret/secret.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "velka/platform/atomic_file.hpp"
#include "velka/platform/os_error.hpp"

namespace velka::platform {
namespace {

constexpr std::size_t kMaxSealedFile = 64 * 1024;

bool valid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        std::size_t len = c < 0x80           ? 1
                          : (c >> 5) == 0x6  ? 2
                          : (c >> 4) == 0xE  ? 3
                          : (c >> 3) == 0x1E ? 4
                                             : 0;
        // A stray continuation byte has no length, and a sequence cut off by the end is refused
        // here, before the loop below would read past the string.
        if (len == 0 || i + len > s.size()) return false;
        // The shift leaves just the payload bits of the first byte: 0x1F for two bytes, 0x0F for
        // three, 0x07 for four.
        char32_t cp = len == 1 ? c : c & (0x7F >> len);
        for (std::size_t k = 1; k < len; ++k) {
            const auto cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        // The smallest code point each length may carry, indexed by length. The bytes C0 80 decode
        // to 0, below 0x80, so this overlong form is refused, as are surrogates and values past
        // 0x10FFFF.
        static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += len;
    }
    return true;
}

// Entry names become file names: a plain alphabet keeps them inside the store's folder.
bool valid_entry_name(std::string_view entry) {
    // Refusing a leading dot rules out "." and ".." and keeps entries apart from the temporary
    // files of write_file_atomic, whose names start with one.
    if (entry.empty() || entry.front() == '.') return false;
    for (char c : entry) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
        if (!ok) return false;
    }
    return true;
}

// The entry name is sealed with the secret so a file copied to another entry's name reads as
// nothing.
std::string sealed_plain(std::string_view entry, std::string_view secret) {
    std::string plain(entry);
    // A valid entry name cannot hold a NUL, so the first one ends the name: entry "a" with secret
    // "bc" and entry "ab" with secret "c" seal to different texts.
    plain.push_back('\0');
    plain.append(secret);
    return plain;
}

class FileCredentialStore final : public CredentialStore {
  public:
    FileCredentialStore(std::filesystem::path dir, std::shared_ptr<DataProtector> protector);
    std::expected<std::string, CredentialError> get(std::string_view entry) override;
    std::expected<void, CredentialError> set(std::string_view entry,
                                             std::string_view secret) override;
    std::expected<void, CredentialError> remove(std::string_view entry) override;

  private:
    std::expected<std::filesystem::path, CredentialError> entry_path(std::string_view entry) const;
    std::filesystem::path dir_;
    std::shared_ptr<DataProtector> protector_;
};

class SecretServiceCredentialStore final : public CredentialStore {
  public:
    static bool available();
    std::expected<std::string, CredentialError> get(std::string_view entry) override;
    std::expected<void, CredentialError> set(std::string_view entry,
                                             std::string_view secret) override;
    std::expected<void, CredentialError> remove(std::string_view entry) override;
};

// The schema name is matched along with the two attributes on every lookup, so changing any of
// them would make secrets already stored unfindable. The entry with a null name ends the attribute
// list.
const SecretSchema* schema() {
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
    // The message belongs to the GError, so it is copied into the result before the error is
    // freed.
    CredentialError out = no_storage_access(error->message ? error->message : "unknown error");
    g_error_free(error);
    return out;
}

// ---- file store ----

FileCredentialStore::FileCredentialStore(std::filesystem::path dir,
                                         std::shared_ptr<DataProtector> protector)
    : dir_(std::move(dir)), protector_(std::move(protector)) {}

// Every file operation gets its path here, so no entry name reaches the file system unchecked. The
// entry "token" becomes "token.secret" in the store's folder.
std::expected<std::filesystem::path, CredentialError> FileCredentialStore::entry_path(
    std::string_view entry) const {
    if (!valid_entry_name(entry)) return std::unexpected(platform_failure("invalid entry name"));
    return dir_ / (std::string(entry) + ".secret");
}

std::expected<std::string, CredentialError> FileCredentialStore::get(std::string_view entry) {
    auto path = entry_path(entry);
    if (!path) return std::unexpected(path.error());
    struct stat st {};
    // lstat looks at the name itself, so a symbolic link fails the regular-file test below instead
    // of being followed. Only a failure other than ENOENT is reported as lack of access.
    if (::lstat(path->c_str(), &st) != 0) {
        if (errno == ENOENT) return std::unexpected(no_entry());
        return std::unexpected(no_storage_access(os_error_text(errno)));
    }
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) return std::unexpected(no_entry());
    auto sealed = read_file(*path, kMaxSealedFile);
    // A file over the cap, or one gone since the lstat, counts as no entry.
    if (!sealed) return std::unexpected(no_entry());
    auto plain = protector_->unprotect(*sealed);
    // Sealing an empty secret gives just the name and its NUL, which must open the unsealed text.
    // What follows is the secret, possibly empty; a file that cannot be unsealed or carries
    // another name reads as no entry.
    const std::string prefix = sealed_plain(entry, "");
    if (!plain || !plain->starts_with(prefix)) return std::unexpected(no_entry());
    std::string secret = plain->substr(prefix.size());
    if (!valid_utf8(secret)) return std::unexpected(bad_encoding());
    return secret;
}

std::expected<void, CredentialError> FileCredentialStore::set(std::string_view entry,
                                                              std::string_view secret) {
    if (auto ok = check_secret_limits(secret); !ok) return ok;
    auto path = entry_path(entry);
    if (!path) return std::unexpected(path.error());
    std::error_code ec;
    // An error here is not looked at, since a parent that is still missing makes the mkdir below
    // fail and that failure is reported. The last folder is made by mkdir so that it has its
    // private mode from the start; EEXIST is the usual case after the first store.
    std::filesystem::create_directories(dir_.parent_path(), ec);
    if (::mkdir(dir_.c_str(), 0700) != 0 && errno != EEXIST)
        return std::unexpected(no_storage_access(os_error_text(errno)));
    // Sealing comes before the write, so when it fails the entry's earlier file stays as it was.
    auto sealed = protector_->protect(sealed_plain(entry, secret));
    if (!sealed) return std::unexpected(no_storage_access(sealed.error()));
    if (auto w = write_file_atomic(*path, *sealed, 0600); !w)
        return std::unexpected(platform_failure(w.error()));
    return {};
}

std::expected<void, CredentialError> FileCredentialStore::remove(std::string_view entry) {
    auto path = entry_path(entry);
    if (!path) return std::unexpected(path.error());
    // The file is removed without being unsealed, so an entry that get can no longer read can
    // still be cleared.
    if (::unlink(path->c_str()) != 0) {
        if (errno == ENOENT) return std::unexpected(no_entry());
        return std::unexpected(platform_failure(os_error_text(errno)));
    }
    return {};
}

// ---- Secret Service ----

bool SecretServiceCredentialStore::available() {
    // Without a session bus GLib would try to launch one; that is not ours to start.
    const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (bus == nullptr || *bus == '\0') return false;
    GError* error = nullptr;
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
    // The error text is not needed: the pointer alone decides.
    if (error != nullptr) g_error_free(error);
    if (service == nullptr) return false;
    // A keyring daemon without a default keyring (never set up, or its alias pointing at a
    // keyring that is gone) answers but cannot keep anything: every store would fail, and the
    // user could not sign in. A locked keyring is fine: storing asks to unlock it.
    error = nullptr;
    // A missing default keyring can come back as null with no error set, so the result is tested
    // and not the error.
    SecretCollection* keyring = secret_collection_for_alias_sync(
        service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
    if (error != nullptr) g_error_free(error);
    // Released before the test so that both outcomes below leave no reference behind.
    g_object_unref(service);
    if (keyring == nullptr) return false;
    g_object_unref(keyring);
    return true;
}

std::expected<std::string, CredentialError> SecretServiceCredentialStore::get(
    std::string_view entry) {
    // libsecret takes C strings and a string_view need not end in a NUL, hence the copy.
    const std::string name(entry);
    GError* error = nullptr;
    // The attributes are passed as name and value pairs ended by a null pointer, and must be the
    // same pairs in get, set and remove for them to meet the same item.
    gchar* secret =
        secret_password_lookup_sync(schema(), nullptr, &error, "service", kCredentialService.data(),
                                    "username", name.c_str(), nullptr);
    // Null alone is ambiguous: with an error the service failed, without one nothing matched. The
    // error therefore has to be tested first.
    if (error != nullptr) return std::unexpected(take_error(error));
    if (secret == nullptr) return std::unexpected(no_entry());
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
    // The label is what a keyring manager shows; lookups go by the attributes, not by it.
    const std::string label = name + "." + std::string(kCredentialService);
    GError* error = nullptr;
    // An item with the same attributes in the default keyring is replaced, so storing an entry
    // again updates it.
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
    // False without an error means that no item matched, which becomes NoEntry below.
    const gboolean removed =
        secret_password_clear_sync(schema(), nullptr, &error, "service", kCredentialService.data(),
                                   "username", name.c_str(), nullptr);
    if (error != nullptr) return std::unexpected(take_error(error));
    if (!removed) return std::unexpected(no_entry());
    return {};
}

}  // namespace

// Gives null when the service cannot be used, which is how make_credential_store knows to fall
// back.
std::shared_ptr<CredentialStore> make_system_credential_store() {
    if (!SecretServiceCredentialStore::available()) return nullptr;
    return std::make_shared<SecretServiceCredentialStore>();
}

std::shared_ptr<CredentialStore> make_file_credential_store(
    std::filesystem::path dir, std::shared_ptr<DataProtector> protector) {
    return std::make_shared<FileCredentialStore>(std::move(dir), std::move(protector));
}

// The choice is made at this call and holds for the returned object. A secret kept in one store is
// not looked for in the other, so a later call that chooses differently does not find it.
std::shared_ptr<CredentialStore> make_credential_store() {
    if (auto system = make_system_credential_store()) return system;
    return make_file_credential_store(default_credential_dir(), make_data_protector());
}

}  // namespace velka::platform
