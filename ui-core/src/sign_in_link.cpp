#include "velka/core/sign_in_link.hpp"

#include <algorithm>
#include <cstdint>

namespace velka::core {
namespace {

constexpr std::string_view kScheme = "velkavpn://";

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

// Decodes the well-formed UTF-8 character of `len` bytes at `s`; invalid input yields a value
// that is no white space, so malformed bytes are simply kept.
char32_t decode_at(std::string_view s, std::size_t len) {
    const auto b = [&](std::size_t i) { return static_cast<std::uint8_t>(s[i]); };
    if (len == 1) return b(0);
    // The mask keeps the payload bits of the lead byte: 0x1F for two bytes, 0x0F for three, 0x07
    // for four. The bytes E3 80 80 start as 3, become 0xC0 and end as 0x3000, the ideographic
    // space.
    char32_t c = b(0) & (0x7F >> len);
    for (std::size_t i = 1; i < len; ++i) {
        if ((b(i) & 0xC0) != 0x80) return 0xFFFD;
        c = (c << 6) | (b(i) & 0x3F);
    }
    return c;
}

std::size_t sequence_length(std::uint8_t lead) {
    if (lead < 0x80) return 1;
    if ((lead & 0xE0) == 0xC0) return 2;
    if ((lead & 0xF0) == 0xE0) return 3;
    if ((lead & 0xF8) == 0xF0) return 4;
    return 1;
}

// Trims every character with the Unicode White_Space property from both ends.
std::string_view trim_white_space(std::string_view s) {
    while (!s.empty()) {
        // The minimum keeps a sequence cut off by the end of the text from being read past it.
        const std::size_t len =
            std::min(sequence_length(static_cast<std::uint8_t>(s[0])), s.size());
        if (!is_white_space(decode_at(s, len))) break;
        s.remove_prefix(len);
    }
    while (!s.empty()) {
        // Steps back over at most three continuation bytes to find where the last character
        // starts. For C2 A0 at the end, start moves from A0 to C2, two bytes decode to 0xA0, and
        // both are removed. If the byte found there announces another length than was walked,
        // trimming stops.
        std::size_t start = s.size() - 1;
        while (start > 0 && s.size() - start < 4 &&
               (static_cast<std::uint8_t>(s[start]) & 0xC0) == 0x80)
            --start;
        const std::size_t len = s.size() - start;
        if (sequence_length(static_cast<std::uint8_t>(s[start])) != len ||
            !is_white_space(decode_at(s.substr(start), len)))
            break;
        s.remove_suffix(len);
    }
    return s;
}

}  // namespace

bool ascii_iequal(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               // Only A to Z are folded, whatever the locale; other bytes have to be identical.
               const auto lower = [](char c) {
                   return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
               };
               return lower(x) == lower(y);
           });
}

std::optional<SignInLink> parse_sign_in_link(std::string_view text) {
    text = trim_white_space(text);
    if (text.size() < kScheme.size() || !ascii_iequal(text.substr(0, kScheme.size()), kScheme))
        return std::nullopt;
    const std::string_view rest = text.substr(kScheme.size());
    const std::size_t question = rest.find('?');
    if (question == std::string_view::npos) return std::nullopt;
    std::string_view path = rest.substr(0, question);
    const std::string_view query = rest.substr(question + 1);
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    // Slashes after the path are gone by now, so auth/?token=x is accepted like auth?token=x.
    if (!ascii_iequal(path, "auth")) return std::nullopt;

    std::optional<std::string_view> token;
    std::optional<std::string_view> brand;
    std::size_t start = 0;
    while (true) {
        const std::size_t amp = query.find('&', start);
        const std::string_view piece =
            query.substr(start, amp == std::string_view::npos ? amp : amp - start);
        // A piece without = is all key with an empty value, as substr cuts npos down to the
        // piece's length.
        const std::size_t eq = piece.find('=');
        const std::string_view key = piece.substr(0, eq);
        const std::string_view value =
            eq == std::string_view::npos ? std::string_view{} : piece.substr(eq + 1);
        if (key == "token") token = value;
        if (key == "brand" && !value.empty()) brand = value;
        if (amp == std::string_view::npos) break;
        start = amp + 1;
    }
    // Both a missing and an empty token make the link useless, while a missing brand is allowed.
    if (!token || token->empty()) return std::nullopt;
    // The views point into the caller's text, so the result takes copies that can outlive it.
    SignInLink link{std::string(*token), std::nullopt};
    if (brand) link.brand = std::string(*brand);
    return link;
}

}  // namespace velka::core
