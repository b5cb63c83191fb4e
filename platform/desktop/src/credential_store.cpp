/*
 * Builds the errors that credential stores report and holds the size check and default folder they
 * share. Each error pairs a kind, which a caller can branch on, with a message ready to show.
 */
#include "velka/platform/credential_store.hpp"

#include <fmt/format.h>

#include "velka/platform/paths.hpp"

namespace velka::platform {
namespace {

constexpr std::size_t kMaxUtf16Bytes = 2560;

std::size_t utf16_units(std::string_view s) {
    std::size_t units = 0;
    for (unsigned char c : s) {
        // Continuation bytes are passed over, so a character is counted at its first byte: "a€" is
        // four bytes but two units, and a four-byte emoji is two units.
        if ((c & 0xC0) != 0x80) units += (c >= 0xF0) ? 2 : 1;  // 4-byte forms need a surrogate pair
    }
    return units;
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

std::expected<void, CredentialError> check_secret_limits(std::string_view secret) {
    // Two bytes a unit: 1280 ASCII letters just fit the 2560 bytes, 1281 are refused.
    if (utf16_units(secret) * 2 > kMaxUtf16Bytes)
        return std::unexpected(too_long("password encoded as UTF-16", kMaxUtf16Bytes));
    return {};
}

std::filesystem::path default_credential_dir() {
    return product_dir() / "credentials";
}

}  // namespace velka::platform
