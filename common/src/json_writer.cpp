/*
 * Writes JSON text straight into a std::string, with no tree built first. Strings go through
 * append_escaped, which copies plain stretches whole and escapes or mends the rest; doubles go
 * through shortest_digits and are then laid out as a decimal or with an exponent. Writer places
 * the commas with one flag, need_comma_, set after a finished value, cleared after an opening
 * bracket or a key, and read by separate(). Nesting is not checked, so callers must pair begin and
 * end calls and follow each key with a value.
 */
#include "velka/common/json_writer.hpp"

#include <charconv>
#include <cmath>

#include "json_text.hpp"
#include "velka/common/utf8.hpp"

namespace velka::common::json {
namespace {

// The shortest round-trip digits of |value| and the position of the decimal point relative to
// them: value = 0.d1d2...dn * 10^point.
struct Digits {
    // A double needs at most 17 significant digits to round-trip, so 32 bytes leave room; the text
    // is not null-terminated, len bounds it.
    char text[32];
    int len = 0;
    int point = 0;
};

// Expects a finite value and drops its sign, which the callers write themselves. For 1234.5,
// to_chars gives "1.2345e+03", so text is "12345", len is 5 and point is 3 + 1 = 4.
Digits shortest_digits(double value) {
    char buf[64];
    auto res =
        std::to_chars(buf, buf + sizeof buf, std::fabs(value), std::chars_format::scientific);
    Digits d;
    const char* p = buf;
    for (; p < res.ptr && *p != 'e'; ++p) {
        if (*p != '.') d.text[d.len++] = *p;
    }
    int exp = 0;
    // from_chars accepts a leading minus but not a plus, so the plus is stepped over.
    if (p < res.ptr) std::from_chars(p + (p[1] == '+' ? 2 : 1), res.ptr, exp);
    d.point = exp + 1;
    return d;
}

// Keeps a digit on both sides of the point. Digits "123" with point -2 give "0.00123", "15" with
// point 4 gives "1500.0", and "125" with point 2 gives "12.5".
void append_decimal(std::string& out, const Digits& d) {
    if (d.point <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-d.point), '0');
        out.append(d.text, static_cast<std::size_t>(d.len));
    } else if (d.point >= d.len) {
        out.append(d.text, static_cast<std::size_t>(d.len));
        out.append(static_cast<std::size_t>(d.point - d.len), '0');
        out += ".0";
    } else {
        out.append(d.text, static_cast<std::size_t>(d.point));
        out += '.';
        out.append(d.text + d.point, static_cast<std::size_t>(d.len - d.point));
    }
}

void append_hex_escape(std::string& out, unsigned char c) {
    static constexpr char kHex[] = "0123456789abcdef";
    const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
    out.append(esc, sizeof esc);
}

// The most bytes `text` can take quoted: six for an escaped control byte, three for a byte that
// UTF-8 mending replaces.
std::size_t quoted_size_bound(std::string_view text) {
    std::size_t extra = 0;
    for (const char c : text)
        extra += detail::kStringSpecial[static_cast<unsigned char>(c)] ? 5 : 0;
    return text.size() + extra + 2;
}

}  // namespace

namespace detail {

void append_plain_decimal(std::string& out, double value) {
    // signbit rather than a comparison with zero, so that negative zero keeps its sign and comes
    // out as -0.0.
    if (std::signbit(value)) out += '-';
    if (value == 0.0) {
        out += "0.0";
        return;
    }
    append_decimal(out, shortest_digits(value));
}

}  // namespace detail

void append_f64(std::string& out, double value) {
    // JSON has no spelling for NaN or the infinities.
    if (!std::isfinite(value)) {
        out += "null";
        return;
    }
    if (std::signbit(value)) out += '-';
    if (value == 0.0) {
        out += "0.0";
        return;
    }
    const Digits d = shortest_digits(value);
    // Moderate magnitudes are written out in full: 1e-5 (point -4) gives 0.00001 and 1e15 (point
    // 16) gives 1000000000000000.0, while 1e-6 and 1e16 keep their exponent.
    if (d.point > -5 && d.point <= 16) {
        append_decimal(out, d);
        return;
    }
    out += d.text[0];
    if (d.len > 1) {
        out += '.';
        out.append(d.text + 1, static_cast<std::size_t>(d.len - 1));
    }
    out += 'e';
    char exp[8];
    // The mantissa has one digit before its point, hence point - 1. to_chars adds neither a plus
    // nor padding, so the result reads 1e16 or 1.5e-7.
    auto res = std::to_chars(exp, exp + sizeof exp, d.point - 1);
    out.append(exp, res.ptr);
}

void append_quoted(std::string& out, std::string_view text) {
    // A text of megabytes (a whole configuration) gets its room at once: growing step by step
    // copies it over and over, and every fresh page costs a fault.
    constexpr std::size_t kLarge = 64 * 1024;
    if (text.size() >= kLarge) out.reserve(out.size() + quoted_size_bound(text));
    out += '"';
    append_escaped(out, text);
    out += '"';
}

void append_escaped(std::string& out, std::string_view text) {
    // Read as unsigned bytes: a signed char above 0x7f would be negative, index outside the table
    // and fail the 0x80 test.
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    std::size_t i = 0;
    while (i < n) {
        std::size_t run = i;
        while (run < n && !detail::kStringSpecial[p[run]]) ++run;
        out.append(text.data() + i, run - i);
        i = run;
        if (i == n) break;
        const unsigned char c = p[i];
        if (c >= 0x80) {
            // A run of non-ASCII bytes: copied when well-formed, mended otherwise. Ill-formed
            // subparts never extend over an ASCII byte, so runs can be mended one by one.
            std::size_t k = i;
            while (k < n && p[k] >= 0x80) ++k;
            const std::string_view run = text.substr(i, k - i);
            if (utf8_is_valid(run)) {
                out += run;
            } else {
                out += utf8_lossy(run);
            }
            // The whole run is done, so the switch and the single step after it are skipped.
            i = k;
            continue;
        }
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                append_hex_escape(out, c);
                break;
        }
        ++i;
    }
}

// Must come before anything a key or value writes. The closing calls leave it out, so no comma
// lands before a closing bracket.
void Writer::separate() {
    if (need_comma_) out_ += ',';
}

void Writer::begin_object() {
    separate();
    out_ += '{';
    need_comma_ = false;
}

void Writer::end_object() {
    out_ += '}';
    // A closed object is itself a finished value of whatever encloses it, so the next sibling
    // needs a comma.
    need_comma_ = true;
}

void Writer::begin_array() {
    separate();
    out_ += '[';
    need_comma_ = false;
}

void Writer::end_array() {
    out_ += ']';
    need_comma_ = true;
}

void Writer::key(std::string_view name) {
    separate();
    append_quoted(out_, name);
    out_ += ':';
    // Cleared so that the value follows the colon directly.
    need_comma_ = false;
}

void Writer::string(std::string_view text) {
    separate();
    append_quoted(out_, text);
    need_comma_ = true;
}

void Writer::boolean(bool value) {
    separate();
    out_ += value ? "true" : "false";
    need_comma_ = true;
}

void Writer::null() {
    separate();
    out_ += "null";
    need_comma_ = true;
}

void Writer::i64(std::int64_t value) {
    separate();
    // The longest 64-bit integer takes 20 characters with its sign, so to_chars cannot run out of
    // room.
    char buf[24];
    auto res = std::to_chars(buf, buf + sizeof buf, value);
    out_.append(buf, res.ptr);
    need_comma_ = true;
}

void Writer::u64(std::uint64_t value) {
    separate();
    char buf[24];
    auto res = std::to_chars(buf, buf + sizeof buf, value);
    out_.append(buf, res.ptr);
    need_comma_ = true;
}

void Writer::f64(double value) {
    separate();
    append_f64(out_, value);
    need_comma_ = true;
}

// Copied without escaping or checking: the caller answers for the text being valid at this place.
void Writer::raw(std::string_view json) {
    separate();
    out_ += json;
    need_comma_ = true;
}

}  // namespace velka::common::json
