/*
 * Keeps secrets under entry names, either in sealed files or in memory, and chooses the store for
 * the program. In the file store, set checks the secret's size, seals it together with the entry
 * name and replaces the file atomically; get reverses this and answers "no entry" when the file's
 * type, owner, seal or name does not fit. Failures are CredentialError values whose kind lets a
 * caller tell a missing entry from storage that cannot be reached. The memory store keeps the same
 * size limit but takes any entry name and does not check the encoding on reading.
 */
#include "velka/platform/credential_store.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "velka/platform/atomic_file.hpp"
#include "velka/platform/os_error.hpp"
#include "velka/platform/paths.hpp"

namespace velka::platform {
namespace {

constexpr std::size_t kMaxUtf16Bytes = 2560;
// Bounds what get reads into memory; a larger file reads as no entry.
constexpr std::size_t kMaxSealedFile = 64 * 1024;

// Counts lead bytes and skips continuation bytes, without checking that the text is valid. The 8
// bytes of "a", the euro sign and an emoji give 1 + 1 + 2 = 4 units.
std::size_t utf16_units(std::string_view s) {
    std::size_t units = 0;
    for (unsigned char c : s) {
        if ((c & 0xC0) != 0x80) units += (c >= 0xF0) ? 2 : 1;  // 4-byte forms need a surrogate pair
    }
    return units;
}

// Strict check: besides broken sequences it refuses overlong forms, surrogates and values above
// 0x10FFFF. Empty text is valid.
bool valid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        std::size_t len = c < 0x80           ? 1
                          : (c >> 5) == 0x6  ? 2
                          : (c >> 4) == 0xE  ? 3
                          : (c >> 3) == 0x1E ? 4
                                             : 0;
        // Tested before the continuation bytes are read, so s[i + k] below stays inside the text.
        if (len == 0 || i + len > s.size()) return false;
        // The shift leaves the lead byte's payload bits: 0x1F, 0x0F or 0x07 for 2, 3 or 4 bytes.
        // E2 82 AC starts as 2, becomes 0x82, then 0x20AC.
        char32_t cp = len == 1 ? c : c & (0x7F >> len);
        for (std::size_t k = 1; k < len; ++k) {
            const auto cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        // The smallest code point that needs each length, indexed by len. C0 80 decodes to 0,
        // below 0x80, and is refused as overlong.
        static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += len;
    }
    return true;
}

// Entry names become file names: a plain alphabet keeps them inside the store's folder.
bool valid_entry_name(std::string_view entry) {
    // Refusing a leading dot also keeps entries apart from the hidden temporary names that
    // write_file_atomic uses.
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
    // A valid entry name holds no zero byte, so this one marks where the name ends: the text
    // sealed for "ab" does not start with the prefix for "a".
    plain.push_back('\0');
    plain.append(secret);
    return plain;
}

}  // namespace

CredentialError platform_failure(std::string_view system_text) {
    return {CredentialErrorKind::PlatformFailure,
            fmt::format("Platform secure storage failure: {}", system_text)};
}
CredentialError no_storage_access(std::string_view cause) {
    return {CredentialErrorKind::NoStorageAccess,
            fmt::format("Couldn't access platform secure storage: {}", cause)};
}
CredentialError no_entry() {
    return {CredentialErrorKind::NoEntry, "No matching entry found in secure storage"};
}
CredentialError bad_encoding() {
    return {CredentialErrorKind::BadEncoding, "Data is not UTF-8 encoded"};
}
CredentialError too_long(std::string_view attribute, std::size_t limit) {
    return {
        CredentialErrorKind::TooLong,
        fmt::format("Attribute '{}' is longer than platform limit of {} chars", attribute, limit)};
}

// The limit is in bytes, two for each UTF-16 unit: 1280 ASCII characters make exactly 2560 and
// pass, 1281 make 2562 and fail.
std::expected<void, CredentialError> check_secret_limits(std::string_view secret) {
    if (utf16_units(secret) * 2 > kMaxUtf16Bytes)
        return std::unexpected(too_long("password encoded as UTF-16", kMaxUtf16Bytes));
    return {};
}

// ---- file store ----

FileCredentialStore::FileCredentialStore(std::filesystem::path dir,
                                         std::shared_ptr<DataProtector> protector)
    : dir_(std::move(dir)), protector_(std::move(protector)) {}

// get, set and remove all come through here before touching the disk, so a bad name fails without
// any file access.
std::expected<std::filesystem::path, CredentialError> FileCredentialStore::entry_path(
    std::string_view entry) const {
    if (!valid_entry_name(entry)) return std::unexpected(platform_failure("invalid entry name"));
    return dir_ / (std::string(entry) + ".secret");
}

std::expected<std::string, CredentialError> FileCredentialStore::get(std::string_view entry) {
    auto path = entry_path(entry);
    if (!path) return std::unexpected(path.error());
    struct stat st {};
    // lstat looks at a link itself, not its target, so a link at the entry's path fails the
    // regular-file test below.
    if (::lstat(path->c_str(), &st) != 0) {
        if (errno == ENOENT) return std::unexpected(no_entry());
        return std::unexpected(no_storage_access(os_error_text(errno)));
    }
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) return std::unexpected(no_entry());
    auto sealed = read_file(*path, kMaxSealedFile);
    if (!sealed) return std::unexpected(no_entry());
    auto plain = protector_->unprotect(*sealed);
    // With an empty secret this is just the name and its zero byte, the part to match and then
    // strip.
    const std::string prefix = sealed_plain(entry, "");
    if (!plain || !plain->starts_with(prefix)) return std::unexpected(no_entry());
    std::string secret = plain->substr(prefix.size());
    // set does not check the encoding, so a secret that is not UTF-8 is first reported here.
    if (!valid_utf8(secret)) return std::unexpected(bad_encoding());
    return secret;
}

std::expected<void, CredentialError> FileCredentialStore::set(std::string_view entry,
                                                              std::string_view secret) {
    if (auto ok = check_secret_limits(secret); !ok) return ok;
    auto path = entry_path(entry);
    if (!path) return std::unexpected(path.error());
    std::error_code ec;
    // The result is not checked: if the parents are still missing, mkdir fails next and its error
    // is returned.
    std::filesystem::create_directories(dir_.parent_path(), ec);
    // mkdir creates the store's own folder closed to other users from the start. A folder that
    // already exists is accepted and its mode is left unchanged.
    if (::mkdir(dir_.c_str(), 0700) != 0 && errno != EEXIST)
        return std::unexpected(no_storage_access(os_error_text(errno)));
    // Sealing comes before the write, so when it fails the entry's earlier file is untouched.
    auto sealed = protector_->protect(sealed_plain(entry, secret));
    if (!sealed) return std::unexpected(no_storage_access(sealed.error()));
    if (auto w = write_file_atomic(*path, *sealed, 0600); !w)
        return std::unexpected(platform_failure(w.error()));
    return {};
}

std::expected<void, CredentialError> FileCredentialStore::remove(std::string_view entry) {
    auto path = entry_path(entry);
    if (!path) return std::unexpected(path.error());
    if (::unlink(path->c_str()) != 0) {
        // A store folder that was never created gives ENOENT too, so it also counts as no entry.
        if (errno == ENOENT) return std::unexpected(no_entry());
        return std::unexpected(platform_failure(os_error_text(errno)));
    }
    return {};
}

// ---- in-memory fake ----

std::expected<std::string, CredentialError> MemoryCredentialStore::get(std::string_view entry) {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(entry);
    if (it == entries_.end()) return std::unexpected(no_entry());
    // The copy is made while the lock is still held, so a later set or remove cannot affect it.
    return it->second;
}

std::expected<void, CredentialError> MemoryCredentialStore::set(std::string_view entry,
                                                                std::string_view secret) {
    if (auto ok = check_secret_limits(secret); !ok) return ok;
    std::lock_guard lock(mutex_);
    entries_.insert_or_assign(std::string(entry), std::string(secret));
    return {};
}

std::expected<void, CredentialError> MemoryCredentialStore::remove(std::string_view entry) {
    std::lock_guard lock(mutex_);
    if (entries_.erase(std::string(entry)) == 0) return std::unexpected(no_entry());
    return {};
}

std::filesystem::path default_credential_dir() {
    return product_dir() / "credentials";
}

// Availability is asked at each call, and nothing here copies entries from one kind of store to
// the other.
std::shared_ptr<CredentialStore> make_credential_store() {
    if (SecretServiceCredentialStore::available())
        return std::make_shared<SecretServiceCredentialStore>();
    return std::make_shared<FileCredentialStore>(default_credential_dir(), make_data_protector());
}

}  // namespace velka::platform
