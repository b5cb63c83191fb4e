/*
 * Parses semantic versions and orders them, so that an offered update can be compared with the
 * running version. Parsing cuts the text from the right, build metadata first, then the
 * pre-release, then the three core numbers, and returns nothing if a part is malformed. The
 * comparison relies on the rules parsing enforces, above all that numeric identifiers have no
 * leading zeros.
 */
#include "velka/core/updates/version_order.hpp"

#include <algorithm>
#include <charconv>
#include <tuple>

namespace velka::core {
namespace {

bool is_digits(std::string_view s) {
    return !s.empty() && std::ranges::all_of(s, [](char c) { return c >= '0' && c <= '9'; });
}

bool is_identifier(std::string_view s) {
    return !s.empty() && std::ranges::all_of(s, [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
               c == '-';
    });
}

// A numeric identifier: digits without a leading zero, within 64 bits.
std::optional<std::uint64_t> number(std::string_view s) {
    // "0" passes, "01" does not.
    if (!is_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
    std::uint64_t n = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
    // Digits beyond 64 bits are refused, not wrapped: 18446744073709551616 gives no number.
    if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
    return n;
}

// Empty pieces are kept, so "1..2" gives "1", "" and "2", and the callers' checks can refuse the
// empty one.
std::vector<std::string_view> split(std::string_view s, char separator) {
    std::vector<std::string_view> parts;
    for (;;) {
        const auto at = s.find(separator);
        parts.push_back(s.substr(0, at));
        if (at == std::string_view::npos) return parts;
        s.remove_prefix(at + 1);
    }
}

std::strong_ordering compare_identifiers(const std::string& a, const std::string& b) {
    const bool a_num = is_digits(a), b_num = is_digits(b);
    if (a_num && b_num) {
        // Numeric identifiers have no leading zeros, so the longer one is the larger.
        if (a.size() != b.size()) return a.size() <=> b.size();
        // At equal length, character order is numeric order.
        return a.compare(b) <=> 0;
    }
    // A numeric identifier ranks below one with letters or hyphens: 1.0.0-1 comes before
    // 1.0.0-alpha.
    if (a_num != b_num) return a_num ? std::strong_ordering::less : std::strong_ordering::greater;
    return a.compare(b) <=> 0;
}

}  // namespace

std::optional<SemanticVersion> parse_semantic_version(std::string_view text) {
    // Removed before looking for '-', which metadata may contain, as in "1.0.0+a-b". It is checked
    // but not stored, so it does not affect ordering.
    if (const auto plus = text.find('+'); plus != std::string_view::npos) {
        for (auto id : split(text.substr(plus + 1), '.'))
            if (!is_identifier(id)) return std::nullopt;
        text = text.substr(0, plus);
    }
    std::string_view pre;
    if (const auto dash = text.find('-'); dash != std::string_view::npos) {
        pre = text.substr(dash + 1);
        // "1.0.0-" must fail here, or its empty pre-release would pass for a release.
        if (pre.empty()) return std::nullopt;
        text = text.substr(0, dash);
    }
    const auto core = split(text, '.');
    if (core.size() != 3) return std::nullopt;
    SemanticVersion v;
    const auto major = number(core[0]), minor = number(core[1]), patch = number(core[2]);
    if (!major || !minor || !patch) return std::nullopt;
    v.major = *major;
    v.minor = *minor;
    v.patch = *patch;
    if (!pre.empty()) {
        for (auto id : split(pre, '.')) {
            // "rc.01" is refused for its leading zero, while "01a" is allowed because it is not
            // purely digits.
            if (!is_identifier(id) || (is_digits(id) && !number(id))) return std::nullopt;
            v.pre_release.emplace_back(id);
        }
    }
    return v;
}

std::strong_ordering operator<=>(const SemanticVersion& a, const SemanticVersion& b) {
    if (auto c = std::tie(a.major, a.minor, a.patch) <=> std::tie(b.major, b.minor, b.patch);
        c != 0)
        return c;
    // A release ranks above its own pre-releases.
    if (a.pre_release.empty() != b.pre_release.empty())
        return a.pre_release.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
    // If all shared identifiers are equal, the shorter list is lower: rc comes before rc.1, and
    // rc.9 before rc.10.
    return std::lexicographical_compare_three_way(a.pre_release.begin(), a.pre_release.end(),
                                                  b.pre_release.begin(), b.pre_release.end(),
                                                  compare_identifiers);
}

// Equal versions, or text on either side that does not parse, give false.
bool is_newer_version(std::string_view offered, std::string_view current) {
    const auto a = parse_semantic_version(offered);
    const auto b = parse_semantic_version(current);
    return a && b && *a > *b;
}

}  // namespace velka::core
