#pragma once

#include <array>
#include <string>

namespace velka::common::json::detail {

// Bytes that a string cannot be copied over as they are: quote, backslash, control characters,
// and non-ASCII bytes (which must be checked for well-formed UTF-8).
inline constexpr std::array<bool, 256> kStringSpecial = [] {
    std::array<bool, 256> t{};
    for (int c = 0; c < 0x20; ++c) t[c] = true;
    t['"'] = true;
    t['\\'] = true;
    for (int c = 0x80; c < 0x100; ++c) t[c] = true;
    return t;
}();

// Appends a finite double in plain decimal notation (never an exponent) with ".0" on whole
// numbers, as "invalid type" messages name floating-point values.
void append_plain_decimal(std::string& out, double value);

}  // namespace velka::common::json::detail
