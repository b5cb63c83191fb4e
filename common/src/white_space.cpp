/*
 * Trims and collapses white space in UTF-8 text without decoding it up front. Both public
 * functions walk sequence by sequence: the lead byte gives a length, code_point decodes that many
 * bytes, and is_white_space judges the result. Malformed bytes decode to U+FFFD, which is not
 * white space, so they are kept as they are.
 */
#include "velka/common/white_space.hpp"

#include <cstddef>
#include <string>

namespace velka::common {
namespace {

// The code point of the well-formed sequence of `len` bytes at `s`, or U+FFFD.
char32_t code_point(std::string_view s, std::size_t len) {
    const auto lead = static_cast<unsigned char>(s[0]);
    if (len == 1) return lead < 0x80 ? lead : 0xFFFD;
    // The mask keeps the payload bits of the lead: for len 3 it is 0x0F, so E3 80 80 starts as 3
    // and ends as U+3000.
    char32_t cp = lead & (0x7F >> len);
    for (std::size_t k = 1; k < len; ++k) {
        const auto c = static_cast<unsigned char>(s[k]);
        if ((c & 0xC0) != 0x80) return 0xFFFD;
        cp = (cp << 6) | (c & 0x3F);
    }
    return cp;
}

std::size_t sequence_length(unsigned char lead) {
    return lead < 0x80           ? 1
           : (lead >> 5) == 0x6  ? 2
           : (lead >> 4) == 0xE  ? 3
           : (lead >> 3) == 0x1E ? 4
                                 : 1;
}

}  // namespace

bool is_white_space(char32_t c) noexcept {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

std::string_view trim_white_space(std::string_view text) noexcept {
    while (!text.empty()) {
        const std::size_t len = sequence_length(static_cast<unsigned char>(text[0]));
        if (len > text.size() || !is_white_space(code_point(text, len))) break;
        text.remove_prefix(len);
    }
    while (!text.empty()) {
        // Step back over continuation bytes to the start of the last sequence.
        std::size_t start = text.size() - 1;
        while (start > 0 && text.size() - start < 4 &&
               (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80)
            --start;
        const std::size_t len = text.size() - start;
        // The length must match the lead, or stray continuation bytes could be cut off as part of
        // a space.
        if (sequence_length(static_cast<unsigned char>(text[start])) != len ||
            !is_white_space(code_point(text.substr(start), len)))
            break;
        text.remove_suffix(len);
    }
    return text;
}

std::string collapse_white_space(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    bool blank = false;
    while (!text.empty()) {
        std::size_t len = sequence_length(static_cast<unsigned char>(text[0]));
        if (len > text.size()) len = 1;
        if (is_white_space(code_point(text, len))) {
            blank = true;
        } else {
            // The space is written only when more text follows, so "  a  b " becomes "a b".
            if (blank && !out.empty()) out += ' ';
            blank = false;
            out.append(text.substr(0, len));
        }
        text.remove_prefix(len);
    }
    return out;
}

}  // namespace velka::common
