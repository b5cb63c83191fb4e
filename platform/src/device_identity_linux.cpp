/*
 * Supplies identifying facts about this machine: a GUID derived from a machine id file, the host
 * name and the kernel's name and release. The GUID is a keyed 16-byte BLAKE2b hash, so the same id
 * gives the same GUID on every call as long as kIdentityKey stays unchanged.
 */
#include "velka/platform/device_identity.hpp"

#include <fmt/format.h>
#include <limits.h>
#include <sodium.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <array>

#include "velka/platform/atomic_file.hpp"

namespace velka::platform {
namespace {

// Keys the hash so the GUID is ours alone and cannot be matched with other programs' ids.
constexpr std::string_view kIdentityKey = "velka-vpn/device-material/v1";

std::string_view trim(std::string_view s) {
    constexpr std::string_view kSpace = " \t\r\n\v\f";
    const auto b = s.find_first_not_of(kSpace);
    if (b == std::string_view::npos) return {};
    // For " ab\n" the first kept index is 1 and the last is 2, so the length is 2 - 1 + 1 = 2.
    return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

}  // namespace

std::optional<std::string> machine_guid(const std::filesystem::path& machine_id_file) {
    auto raw = read_file(machine_id_file, 4096);
    if (!raw) return std::nullopt;
    const std::string_view id = trim(*raw);
    // An empty string means the file was read but held only whitespace; nullopt means it could not
    // be read.
    if (id.empty()) return std::string();
    [[maybe_unused]] static const int sodium_ready = sodium_init();
    std::array<unsigned char, 16> h{};
    crypto_generichash(h.data(), h.size(), reinterpret_cast<const unsigned char*>(id.data()),
                       id.size(), reinterpret_cast<const unsigned char*>(kIdentityKey.data()),
                       kIdentityKey.size());
    std::string hex;
    for (unsigned char b : h) hex += fmt::format("{:02x}", b);
    // The 32 hex digits are cut as 8-4-4-4-12; no UUID version or variant bits are set.
    return fmt::format("{}-{}-{}-{}-{}", hex.substr(0, 8), hex.substr(8, 4), hex.substr(12, 4),
                       hex.substr(16, 4), hex.substr(20));
}

std::optional<std::string> host_name() {
    // The extra zeroed byte is kept out of the call, so the name is terminated even if it was cut.
    char buf[HOST_NAME_MAX + 1] = {};
    if (::gethostname(buf, sizeof buf - 1) != 0) return std::nullopt;
    return std::string(buf);
}

std::optional<std::string> os_description() {
    utsname u{};
    if (::uname(&u) != 0) return std::nullopt;
    return fmt::format("{} {}", u.sysname, u.release);
}

}  // namespace velka::platform
