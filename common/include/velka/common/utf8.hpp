#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace velka::common {

// Length of the longest prefix of `bytes` that is well-formed UTF-8.
std::size_t utf8_valid_prefix(std::string_view bytes) noexcept;

inline bool utf8_is_valid(std::string_view bytes) noexcept {
    return utf8_valid_prefix(bytes) == bytes.size();
}

// Copies `bytes`, replacing each maximal ill-formed subpart with U+FFFD, so that text of
// unknown origin can always be written out as valid UTF-8.
std::string utf8_lossy(std::string_view bytes);

// Appends the UTF-8 encoding of the scalar value `cp` (at most U+10FFFF) to `out`.
void append_utf8(std::string& out, char32_t cp);

}  // namespace velka::common
