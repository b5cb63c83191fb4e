#pragma once

// The user's secret store: named text entries under the service name "VelkaVPN". On Linux the
// Secret Service (libsecret) when one answers, else an encrypted file per entry in the product
// folder. Tests use the in-memory store of platform/testing.

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "velka/platform/data_protection.hpp"

namespace velka::platform {

inline constexpr std::string_view kCredentialService = "VelkaVPN";

enum class CredentialErrorKind { PlatformFailure, NoStorageAccess, NoEntry, BadEncoding, TooLong };

struct CredentialError {
    CredentialErrorKind kind;
    std::string message;  // the text shown to the user when a save fails
};

CredentialError platform_failure(std::string_view system_text);
CredentialError no_storage_access(std::string_view cause);
CredentialError no_entry();
CredentialError bad_encoding();
CredentialError too_long(std::string_view attribute, std::size_t limit);

// The store's size limit, kept from the Windows credential form so that every back end accepts
// the same values: at most 2560 bytes of UTF-16.
std::expected<void, CredentialError> check_secret_limits(std::string_view secret);

class CredentialStore {
  public:
    virtual ~CredentialStore() = default;
    virtual std::expected<std::string, CredentialError> get(std::string_view entry) = 0;
    // Replaces any earlier value.
    virtual std::expected<void, CredentialError> set(std::string_view entry,
                                                     std::string_view secret) = 0;
    // A missing entry is the error NoEntry.
    virtual std::expected<void, CredentialError> remove(std::string_view entry) = 0;
};

// The "credentials" folder of the product folder.
std::filesystem::path default_credential_dir();

// The system's own store when one answers, else the file store in default_credential_dir().
std::shared_ptr<CredentialStore> make_credential_store();

// The system's own store (the Secret Service over D-Bus, items keyed by the attributes service and
// username); nothing when none answers. Never starts a session bus of its own.
std::shared_ptr<CredentialStore> make_system_credential_store();

// One sealed file per entry ("<entry>.secret", mode 0600) in the 0700 folder `dir`. A file that
// does not open, belongs to another user or was written for another entry reads as no entry.
std::shared_ptr<CredentialStore> make_file_credential_store(
    std::filesystem::path dir, std::shared_ptr<DataProtector> protector);

}  // namespace velka::platform
