/*
 * Turns random bytes from libsodium into lowercase hex, two digits a byte, so 4 bytes give 8
 * characters.
 */
#include "velka/platform/random_text.hpp"

#include <fmt/format.h>
#include <sodium.h>

#include <vector>

namespace velka::platform {

std::string random_hex(std::size_t bytes) {
    // Being static, this runs sodium_init once, before the first draw.
    [[maybe_unused]] static const int sodium_ready = sodium_init();
    std::vector<unsigned char> raw(bytes);
    randombytes_buf(raw.data(), raw.size());
    std::string hex;
    hex.reserve(2 * bytes);
    for (const unsigned char b : raw) hex += fmt::format("{:02x}", b);
    sodium_memzero(raw.data(), raw.size());
    return hex;
}

}  // namespace velka::platform
