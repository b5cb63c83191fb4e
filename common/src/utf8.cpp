/*
 * Checks, mends and builds UTF-8. The lossy conversion alternates between utf8_valid_prefix, which
 * finds the next good run, and sequence_length, which tells how many bad bytes one U+FFFD stands
 * for. Since the prefix check itself relies on sequence_length, both steps agree on what is
 * well-formed.
 */
#include "velka/common/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace velka::common {
namespace {

// Length of the well-formed sequence at p (1..4), or 0 with `bad` set to the length of the
// maximal ill-formed subpart (at least 1).
std::size_t sequence_length(const unsigned char* p, std::size_t n, std::size_t& bad) noexcept {
    const unsigned char lead = p[0];
    std::size_t need = 0;
    // Only the second byte can have a narrower range. After 0xE0 and 0xF0 it shuts out overlong
    // forms, after 0xED surrogates, and after 0xF4 values above U+10FFFF.
    unsigned char lo = 0x80;
    unsigned char hi = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        need = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        need = 2;
        if (lead == 0xE0) lo = 0xA0;
        if (lead == 0xED) hi = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        need = 3;
        if (lead == 0xF0) lo = 0x90;
        if (lead == 0xF4) hi = 0x8F;
    } else {
        bad = 1;
        return 0;
    }
    for (std::size_t k = 1; k <= need; ++k) {
        const bool ok = k < n && p[k] >= lo && p[k] <= hi;
        if (!ok) {
            // The k bytes before the failing one were still a possible start, so F0 9F 98 followed
            // by E2 gives 3, and E2 is read again as a new lead.
            bad = k;
            return 0;
        }
        lo = 0x80;
        hi = 0xBF;
    }
    return need + 1;
}

bool all_ascii8(const unsigned char* p) noexcept {
    std::uint64_t word;
    // memcpy allows p to have any alignment.
    std::memcpy(&word, p, sizeof word);
    return (word & 0x8080808080808080ULL) == 0;
}

}  // namespace

std::size_t utf8_valid_prefix(std::string_view bytes) noexcept {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t n = bytes.size();
    std::size_t i = 0;
    while (i < n) {
        if (i + 8 <= n && all_ascii8(p + i)) {
            i += 8;
            continue;
        }
        if (p[i] < 0x80) {
            ++i;
            continue;
        }
        std::size_t bad = 0;
        const std::size_t len = sequence_length(p + i, n - i, bad);
        if (len == 0) return i;
        i += len;
    }
    return n;
}

std::string utf8_lossy(std::string_view bytes) {
    static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t n = bytes.size();
    std::string out;
    out.reserve(n);
    std::size_t i = 0;
    while (i < n) {
        const std::size_t good = utf8_valid_prefix(bytes.substr(i));
        out.append(bytes.substr(i, good));
        i += good;
        // sequence_length reads p[0] at once, so it must not be called at the end of the input.
        if (i == n) break;
        std::size_t bad = 0;
        sequence_length(p + i, n - i, bad);
        out.append(kReplacement);
        i += bad;
    }
    return out;
}

void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        // U+20AC splits into 2, 0x02 and 0x2C, giving E2 82 AC.
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

}  // namespace velka::common
