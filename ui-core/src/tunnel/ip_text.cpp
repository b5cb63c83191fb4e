#include "velka/core/tunnel/ip_text.hpp"

#include <cstddef>

namespace velka::core {
namespace {

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

bool is_hex(char c) {
    return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Reads an IPv4 address at `pos`, advancing past it; `pos` stays put when there is none.
bool read_ipv4(std::string_view s, std::size_t& pos) {
    std::size_t p = pos;
    for (int part = 0; part < 4; ++part) {
        if (part > 0) {
            if (p >= s.size() || s[p] != '.') return false;
            ++p;
        }
        std::size_t digits = 0;
        unsigned value = 0;
        while (p + digits < s.size() && is_digit(s[p + digits]) && digits < 3) {
            value = value * 10 + static_cast<unsigned>(s[p + digits] - '0');
            ++digits;
        }
        if (digits == 0 || value > 255 || (digits > 1 && s[p] == '0')) return false;
        p += digits;
    }
    pos = p;
    return true;
}

// Reads up to `limit` groups, each after a ":" but the first; an IPv4 address may take the place
// of the last two. Gives the groups read and whether an IPv4 address ended them.
std::size_t read_groups(std::string_view s, std::size_t& pos, std::size_t limit, bool& ipv4) {
    ipv4 = false;
    for (std::size_t i = 0; i < limit; ++i) {
        std::size_t p = pos;
        if (i > 0) {
            if (p >= s.size() || s[p] != ':') return i;
            ++p;
        }
        if (i + 1 < limit) {
            std::size_t q = p;
            if (read_ipv4(s, q)) {
                pos = q;
                ipv4 = true;
                return i + 2;
            }
        }
        std::size_t digits = 0;
        while (p + digits < s.size() && is_hex(s[p + digits]) && digits < 4) ++digits;
        if (digits == 0) return i;
        pos = p + digits;
    }
    return limit;
}

}  // namespace

bool is_ipv4_text(std::string_view text) {
    std::size_t pos = 0;
    return read_ipv4(text, pos) && pos == text.size();
}

bool is_ipv6_text(std::string_view text) {
    std::size_t pos = 0;
    bool ipv4 = false;
    const std::size_t head = read_groups(text, pos, 8, ipv4);
    if (head == 8) return pos == text.size();
    if (ipv4) return false;  // an IPv4 part cannot come before "::"
    if (text.substr(pos, 2) != "::") return false;
    pos += 2;
    // "::" stands for at least one zero group.
    read_groups(text, pos, 8 - (head + 1), ipv4);
    return pos == text.size();
}

}  // namespace velka::core
