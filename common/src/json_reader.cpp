/*
 * Reads JSON text in one forward pass, giving the caller typed values straight from the input
 * instead of a tree. A read starts with peek(), which skips white space and looks at the next
 * byte; that byte picks the parser or the error. An object is read as begin_object, then next_key,
 * read_colon and a value until next_key gives false, then end_object; arrays follow the same
 * pattern with next_element. These calls share pos_, first_ and depth_left_, so their order
 * matters. Failures come back as an Error whose text ends in line and column.
 */
#include "velka/common/json_reader.hpp"

#include <algorithm>
#include <charconv>
#include <limits>

#include "json_text.hpp"
#include "velka/common/utf8.hpp"

namespace velka::common::json {
namespace {

constexpr std::string_view kEofValue = "EOF while parsing a value";
constexpr std::string_view kEofObject = "EOF while parsing an object";
constexpr std::string_view kEofList = "EOF while parsing a list";
constexpr std::string_view kEofString = "EOF while parsing a string";
constexpr std::string_view kInvalidNumber = "invalid number";
constexpr std::string_view kInvalidEscape = "invalid escape";
constexpr std::string_view kLoneSurrogate = "lone leading surrogate in hex escape";
constexpr std::string_view kEndOfHexEscape = "unexpected end of hex escape";
constexpr std::string_view kTrailingComma = "trailing comma";

// The four white space bytes JSON allows, fewer than std::isspace takes: a vertical tab or form
// feed between tokens is an error.
constexpr bool is_space(unsigned char c) {
    return c == ' ' || c == '\n' || c == '\t' || c == '\r';
}

constexpr bool is_digit(int c) {
    return c >= '0' && c <= '9';
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string join(Expected what) {
    std::string s(what.head);
    s += what.tail;
    return s;
}

}  // namespace

std::string describe_number(const Number& n) {
    switch (n.kind) {
        case Number::Kind::Unsigned:
            return "integer `" + std::to_string(n.u) + "`";
        case Number::Kind::Signed:
            return "integer `" + std::to_string(n.i) + "`";
        case Number::Kind::Float:
            break;
    }
    std::string s = "floating point `";
    detail::append_plain_decimal(s, n.f);
    s += '`';
    return s;
}

std::string describe_string(std::string_view text) {
    std::string s = "string \"";
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"':
                s += "\\\"";
                break;
            case '\\':
                s += "\\\\";
                break;
            case '\n':
                s += "\\n";
                break;
            case '\r':
                s += "\\r";
                break;
            case '\t':
                s += "\\t";
                break;
            default:
                if (c < 0x20) {
                    static constexpr char kHex[] = "0123456789abcdef";
                    s += "\\u{";
                    if (c >= 0x10) s += kHex[c >> 4];
                    s += kHex[c & 0xF];
                    s += '}';
                } else {
                    s += ch;
                }
        }
    }
    s += '"';
    return s;
}

// Moves pos_ past white space but not past the byte it returns, so a caller that accepts the byte
// must advance pos_ itself. The byte is widened from unsigned char, so 0xFF gives 255 and cannot
// be taken for the -1 that marks the end.
int Reader::peek() noexcept {
    const std::size_t n = in_.size();
    while (pos_ < n) {
        const auto c = static_cast<unsigned char>(in_[pos_]);
        if (!is_space(c)) return c;
        ++pos_;
    }
    return -1;
}

Error Reader::error_at(std::string_view message, std::size_t index) const {
    index = std::min(index, in_.size());
    const std::string_view before = in_.substr(0, index);
    const std::size_t last_nl = before.rfind('\n');
    const std::size_t line_start = last_nl == std::string_view::npos ? 0 : last_nl + 1;
    const std::size_t line =
        1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
    std::string text(message);
    text += " at line ";
    text += std::to_string(line);
    text += " column ";
    text += std::to_string(index - line_start);
    return Error{std::move(text)};
}

// Counts the byte at pos_ as if it were already consumed, so the column names that byte itself,
// starting from 1. At the end of input error_at cuts the extra one off again.
Error Reader::error_peek(std::string_view message) const {
    return error_at(message, pos_ + 1);
}

Error Reader::duplicate_field(std::string_view name) {
    peek();
    return error_here("duplicate field `" + std::string(name) + "`");
}

Error Reader::invalid_integer(const Number& n, Expected what) const {
    return error_here("invalid value: " + describe_number(n) + ", expected " + join(what));
}

// Names what stands in the input in place of what was wanted. A scalar is consumed and parsed to
// be named, so if it is itself malformed, that syntax error is returned instead: input ending in
// `nul` gives the end-of-input message. A container is only named, and pos_ stays on its bracket.
Error Reader::invalid_type(Expected what) {
    std::string found;
    const int c = peek();
    switch (c) {
        case -1:
            return error_peek(kEofValue);
        case 'n':
        case 't':
        case 'f': {
            ++pos_;
            const std::string_view rest = c == 'n' ? "ull" : c == 't' ? "rue" : "alse";
            if (auto st = read_literal(rest); !st) return std::move(st.error());
            found = c == 'n' ? "null" : c == 't' ? "boolean `true`" : "boolean `false`";
            break;
        }
        case '"': {
            ++pos_;
            std::string scratch;
            std::string_view text;
            if (auto st = parse_string(scratch, text); !st) return std::move(st.error());
            found = describe_string(text);
            break;
        }
        case '[':
            found = "sequence";
            break;
        case '{':
            found = "map";
            break;
        default: {
            if (c != '-' && !is_digit(c)) return error_peek("expected value");
            auto n = parse_number(true);
            if (!n) return std::move(n.error());
            found = describe_number(*n);
        }
    }
    return error_here("invalid type: " + found + ", expected " + join(what));
}

// Expects pos_ just past the first letter, which the caller has matched. What follows the word is
// not looked at: in `nullx` the `x` is left for the next read to refuse.
Status Reader::read_literal(std::string_view rest) {
    for (char expected : rest) {
        if (pos_ >= in_.size()) return std::unexpected(error_here(kEofValue));
        if (in_[pos_++] != expected) return std::unexpected(error_here("expected ident"));
    }
    return {};
}

// Expects pos_ on a minus sign or digit, since the first byte is read without a bounds check.
// Integers stay exact where 64 bits hold them; a fraction, an exponent or a larger magnitude makes
// the number Float. With want_value false the syntax is still checked but no float is converted,
// so 1e400 passes there and fails with want_value true.
Result<Number> Reader::parse_number(bool want_value) {
    const std::size_t start = pos_;
    const std::size_t n = in_.size();
    const bool negative = in_[pos_] == '-';
    if (negative) ++pos_;
    if (pos_ >= n) return std::unexpected(error_here(kEofValue));
    const char first = in_[pos_++];
    std::uint64_t magnitude = 0;
    bool overflow = false;
    if (first == '0') {
        if (pos_ < n && is_digit(in_[pos_])) return std::unexpected(error_peek(kInvalidNumber));
    } else if (first >= '1' && first <= '9') {
        magnitude = static_cast<std::uint64_t>(first - '0');
        while (pos_ < n && is_digit(in_[pos_])) {
            const auto digit = static_cast<std::uint64_t>(in_[pos_] - '0');
            // Tests whether magnitude * 10 + digit would pass 18446744073709551615 before
            // computing it. That value itself fits; with a last digit of 6 the bound drops to
            // 1844674407370955160, below the magnitude 1844674407370955161, and overflow is set.
            // The remaining digits are still consumed so that pos_ ends after the number.
            if (!overflow && magnitude > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
                overflow = true;
            }
            if (!overflow) magnitude = magnitude * 10 + digit;
            ++pos_;
        }
    } else {
        return std::unexpected(error_here(kInvalidNumber));
    }

    bool is_float = overflow;
    if (pos_ < n && in_[pos_] == '.') {
        is_float = true;
        ++pos_;
        const std::size_t digits = pos_;
        while (pos_ < n && is_digit(in_[pos_])) ++pos_;
        if (pos_ == digits) {
            return std::unexpected(error_peek(pos_ < n ? kInvalidNumber : kEofValue));
        }
    }
    long exponent = 0;
    if (pos_ < n && (in_[pos_] == 'e' || in_[pos_] == 'E')) {
        is_float = true;
        ++pos_;
        bool exp_negative = false;
        if (pos_ < n && (in_[pos_] == '+' || in_[pos_] == '-')) exp_negative = in_[pos_++] == '-';
        if (pos_ >= n) return std::unexpected(error_here(kEofValue));
        if (!is_digit(in_[pos_])) {
            ++pos_;
            return std::unexpected(error_here(kInvalidNumber));
        }
        while (pos_ < n && is_digit(in_[pos_])) {
            // Once exponent reaches 100000, further digits are consumed but not added, so it stays
            // at or below 999999 and cannot overflow a 32-bit long. from_chars reads the exponent
            // from the text itself; this copy serves only the range test below.
            if (exponent < 100000) exponent = exponent * 10 + (in_[pos_] - '0');
            ++pos_;
        }
        if (exp_negative) exponent = -exponent;
    }

    Number out;
    if (!is_float) {
        if (!negative) {
            out.kind = Number::Kind::Unsigned;
            out.u = magnitude;
            return out;
        }
        // A magnitude of 2^63 is valid only as the negative minimum. It is handled apart because
        // it does not fit a positive int64_t, so it cannot be cast and then negated.
        constexpr std::uint64_t kMinMagnitude = std::uint64_t{1} << 63;
        if (magnitude != 0 && magnitude <= kMinMagnitude) {
            out.kind = Number::Kind::Signed;
            out.i = magnitude == kMinMagnitude ? std::numeric_limits<std::int64_t>::min()
                                               : -static_cast<std::int64_t>(magnitude);
            return out;
        }
        // -0 and integers below the signed range are floating point.
    }
    out.kind = Number::Kind::Float;
    if (!want_value) return out;
    const char* begin = in_.data() + start;
    const char* end = in_.data() + pos_;
    double value = 0.0;
    auto res = std::from_chars(begin, end, value);
    if (res.ec == std::errc::result_out_of_range) {
        // Out of range is overflow when the first significant digit stands left of the point.
        long point = 0;
        bool seen_point = false;
        bool significant = false;
        // Finds where the first nonzero digit stands relative to the decimal point. 1e400 gives
        // point 1, and 1 + 400 is above zero, so it is an error; 1e-400 gives -399 and becomes
        // zero. 0.001e400 gives point -2, and 398 is still an error.
        for (const char* p = begin; p < end && *p != 'e' && *p != 'E'; ++p) {
            if (*p == '.') {
                seen_point = true;
            } else if (is_digit(*p)) {
                if (*p != '0') significant = true;
                if (!seen_point && significant) ++point;
                if (seen_point && !significant) --point;
            }
        }
        if (significant && point + exponent > 0) {
            return std::unexpected(error_here("number out of range"));
        }
        value = negative ? -0.0 : 0.0;
    } else if (res.ec != std::errc{}) {
        return std::unexpected(error_here(kInvalidNumber));
    }
    out.f = value;
    return out;
}

// Expects pos_ just past the opening quote and leaves it past the closing one. Without escapes
// `view` points straight into the input and scratch is untouched. With escapes the decoded text is
// built in scratch and `view` points there, so it lasts only until scratch changes.
Status Reader::parse_string(std::string& scratch, std::string_view& view) {
    const std::size_t n = in_.size();
    const auto* p = reinterpret_cast<const unsigned char*>(in_.data());
    // Start of the run of plain bytes not yet copied to scratch; it moves past each escape once
    // that is decoded.
    std::size_t start = pos_;
    bool escaped = false;
    for (;;) {
        // Scanned with a local index: through `p` the compiler must assume `pos_` itself may be
        // read, and would store and reload it at every byte.
        std::size_t i = pos_;
        while (i < n && !detail::kStringSpecial[p[i]]) ++i;
        pos_ = i;
        if (pos_ >= n) return std::unexpected(error_at(kEofString, n));
        const unsigned char c = p[pos_];
        if (c == '"') {
            if (escaped) {
                scratch.append(in_.data() + start, pos_ - start);
                view = scratch;
            } else {
                view = in_.substr(start, pos_ - start);
            }
            ++pos_;
            return {};
        }
        if (c >= 0x80) {
            // Every byte of a multi-byte UTF-8 sequence is 0x80 or above, so a run of such bytes
            // holds whole sequences and can be checked in one call. The run stays part of the
            // pending copy, since start does not move.
            std::size_t k = pos_;
            while (k < n && p[k] >= 0x80) ++k;
            const std::size_t good = utf8_valid_prefix(in_.substr(pos_, k - pos_));
            pos_ += good;
            if (pos_ < k) {
                ++pos_;
                return std::unexpected(error_here("invalid unicode code point"));
            }
            continue;
        }
        if (c < 0x20) {
            ++pos_;
            return std::unexpected(
                error_here("control character (\\u0000-\\u001F) found while parsing a string"));
        }
        // Backslash: copy what came before, then decode the escape.
        if (!escaped) {
            scratch.clear();
            escaped = true;
        }
        scratch.append(in_.data() + start, pos_ - start);
        ++pos_;
        if (pos_ >= n) return std::unexpected(error_at(kEofString, n));
        const char e = in_[pos_++];
        switch (e) {
            case '"':
                scratch += '"';
                break;
            case '\\':
                scratch += '\\';
                break;
            case '/':
                scratch += '/';
                break;
            case 'b':
                scratch += '\b';
                break;
            case 'f':
                scratch += '\f';
                break;
            case 'n':
                scratch += '\n';
                break;
            case 'r':
                scratch += '\r';
                break;
            case 't':
                scratch += '\t';
                break;
            case 'u': {
                auto hex4 = [&]() -> Result<std::uint32_t> {
                    if (n - pos_ < 4) {
                        pos_ = n;
                        return std::unexpected(error_at(kEofString, n));
                    }
                    std::uint32_t v = 0;
                    bool ok = true;
                    for (int k = 0; k < 4; ++k) {
                        const int h = hex_value(in_[pos_ + static_cast<std::size_t>(k)]);
                        ok = ok && h >= 0;
                        v = (v << 4) | static_cast<std::uint32_t>(h < 0 ? 0 : h);
                    }
                    pos_ += 4;
                    if (!ok) return std::unexpected(error_here(kInvalidEscape));
                    return v;
                };
                auto unit = hex4();
                if (!unit) return std::unexpected(std::move(unit.error()));
                std::uint32_t cp = *unit;
                if (cp >= 0xDC00 && cp <= 0xDFFF) {
                    return std::unexpected(error_here(kLoneSurrogate));
                }
                if (cp >= 0xD800 && cp <= 0xDBFF) {
                    for (char want : {'\\', 'u'}) {
                        if (pos_ >= n) return std::unexpected(error_at(kEofString, n));
                        if (in_[pos_++] != want) {
                            return std::unexpected(error_here(kEndOfHexEscape));
                        }
                    }
                    auto low = hex4();
                    if (!low) return std::unexpected(std::move(low.error()));
                    if (*low < 0xDC00 || *low > 0xDFFF) {
                        return std::unexpected(error_here(kLoneSurrogate));
                    }
                    // Joins two halves of ten bits each: D83D and DE00 give 0x10000 + (0x3D << 10)
                    // + 0x200, which is 0x1F600.
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (*low - 0xDC00);
                }
                append_utf8(scratch, cp);
                break;
            }
            default:
                return std::unexpected(error_here(kInvalidEscape));
        }
        start = pos_;
    }
}

// Validates a string whose text is not needed. It decodes into skip_scratch_ rather than
// key_scratch_, so a key that next_key returned as a view there survives the skipping of its
// value.
Status Reader::skip_string() {
    std::string_view ignored;
    return parse_string(skip_scratch_, ignored);
}

// Uses `out` itself as scratch: with escapes the text is already in place, and only a view into
// the input has to be copied. After a failure `out` may hold part of the text.
Status Reader::read_string(std::string& out, Expected what) {
    const int c = peek();
    if (c != '"') {
        return std::unexpected(c == -1 ? error_peek(kEofValue) : invalid_type(what));
    }
    ++pos_;
    std::string_view view;
    if (auto st = parse_string(out, view); !st) return st;
    if (view.data() != out.data()) out.assign(view);
    return {};
}

Result<std::string_view> Reader::read_string_view(std::string& scratch, Expected what) {
    const int c = peek();
    if (c != '"') {
        return std::unexpected(c == -1 ? error_peek(kEofValue) : invalid_type(what));
    }
    ++pos_;
    std::string_view view;
    if (auto st = parse_string(scratch, view); !st) return std::unexpected(std::move(st.error()));
    return view;
}

Status Reader::read_bool(bool& out, Expected what) {
    const int c = peek();
    if (c == 't' || c == 'f') {
        ++pos_;
        out = c == 't';
        return read_literal(out ? "rue" : "alse");
    }
    return std::unexpected(c == -1 ? error_peek(kEofValue) : invalid_type(what));
}

Result<Number> Reader::read_number(Expected what) {
    const int c = peek();
    if (c == '-' || is_digit(c)) return parse_number(true);
    return std::unexpected(c == -1 ? error_peek(kEofValue) : invalid_type(what));
}

// Kind Signed occurs only for negative numbers, so it is always out of range here. Floats are a
// type error even when whole: 5.0 is refused, and so is 18446744073709551616, which parse_number
// turns into a Float.
Status Reader::read_u64(std::uint64_t& out, std::uint64_t max, Expected what) {
    auto n = read_number(what);
    if (!n) return std::unexpected(std::move(n.error()));
    switch (n->kind) {
        case Number::Kind::Unsigned:
            if (n->u > max) return std::unexpected(invalid_integer(*n, what));
            out = n->u;
            return {};
        case Number::Kind::Signed:
            return std::unexpected(invalid_integer(*n, what));
        case Number::Kind::Float:
            break;
    }
    return std::unexpected(
        error_here("invalid type: " + describe_number(*n) + ", expected " + join(what)));
}

// Numbers without a minus sign come as Unsigned and are checked only against max, negative ones
// against both bounds, which works for min <= 0 <= max. max must not be negative: cast to unsigned
// it would become a huge limit.
Status Reader::read_i64(std::int64_t& out, std::int64_t min, std::int64_t max, Expected what) {
    auto n = read_number(what);
    if (!n) return std::unexpected(std::move(n.error()));
    switch (n->kind) {
        case Number::Kind::Unsigned:
            if (n->u > static_cast<std::uint64_t>(max)) {
                return std::unexpected(invalid_integer(*n, what));
            }
            out = static_cast<std::int64_t>(n->u);
            return {};
        case Number::Kind::Signed:
            if (n->i < min || n->i > max) return std::unexpected(invalid_integer(*n, what));
            out = n->i;
            return {};
        case Number::Kind::Float:
            break;
    }
    return std::unexpected(
        error_here("invalid type: " + describe_number(*n) + ", expected " + join(what)));
}

Status Reader::read_f64(double& out, Expected what) {
    auto n = read_number(what);
    if (!n) return std::unexpected(std::move(n.error()));
    switch (n->kind) {
        case Number::Kind::Unsigned:
            out = static_cast<double>(n->u);
            break;
        case Number::Kind::Signed:
            out = static_cast<double>(n->i);
            break;
        case Number::Kind::Float:
            out = n->f;
            break;
    }
    return {};
}

// False means that no null was there and only white space was consumed, so the caller can go on to
// read the real value.
Result<bool> Reader::read_null_if_present() {
    if (peek() != 'n') return false;
    ++pos_;
    if (auto st = read_literal("ull"); !st) return std::unexpected(std::move(st.error()));
    return true;
}

// Runs before the bracket is consumed, so the error points at the bracket. If depth_left_ is 3,
// two nested containers open, and the third brings it to 0 and fails.
Status Reader::enter() {
    if (--depth_left_ == 0) return std::unexpected(error_peek("recursion limit exceeded"));
    return {};
}

Status Reader::begin_object(Expected what) {
    const int c = peek();
    if (c != '{') return std::unexpected(c == -1 ? error_peek(kEofValue) : invalid_type(what));
    if (auto st = enter(); !st) return st;
    ++pos_;
    // Tells next_key that no comma is due yet. One flag serves all levels, because the enclosing
    // object or array has already cleared it for itself before this value is read.
    first_ = true;
    return {};
}

// Gives false at the closing brace without consuming it; end_object does that. `key` may point
// into key_scratch_, which a later key with an escape overwrites, so a caller that needs it longer
// must copy it.
Result<bool> Reader::next_key(std::string_view& key) {
    int c = peek();
    if (c == '}') return false;
    if (c == ',' && !first_) {
        ++pos_;
        c = peek();
    } else if (c == -1) {
        return std::unexpected(error_peek(kEofObject));
    } else if (first_) {
        first_ = false;
    } else {
        return std::unexpected(error_peek("expected `,` or `}`"));
    }
    if (c != '"') {
        return std::unexpected(error_peek(c == '}'  ? kTrailingComma
                                          : c == -1 ? kEofValue
                                                    : "key must be a string"));
    }
    ++pos_;
    if (auto st = parse_string(key_scratch_, key); !st)
        return std::unexpected(std::move(st.error()));
    return true;
}

Status Reader::read_colon() {
    const int c = peek();
    if (c == ':') {
        ++pos_;
        return {};
    }
    return std::unexpected(error_peek(c == -1 ? kEofObject : "expected `:`"));
}

Status Reader::end_object() {
    const int c = peek();
    if (c != '}') {
        return std::unexpected(error_peek(c == ','  ? kTrailingComma
                                          : c == -1 ? kEofObject
                                                    : "trailing characters"));
    }
    ++pos_;
    leave();
    // An empty object leaves first_ set, and the enclosing container needs it cleared so that it
    // demands a comma next.
    first_ = false;
    return {};
}

Status Reader::begin_array(Expected what) {
    const int c = peek();
    if (c != '[') return std::unexpected(c == -1 ? error_peek(kEofValue) : invalid_type(what));
    if (auto st = enter(); !st) return st;
    ++pos_;
    first_ = true;
    return {};
}

// Unlike next_key this reads nothing of the item: true means that pos_ is on the first byte of
// what should be a value. A bracket right after a comma is refused, so `[1,]` fails.
Result<bool> Reader::next_element() {
    int c = peek();
    if (c == ']') return false;
    if (c == ',' && !first_) {
        ++pos_;
        c = peek();
    } else if (c == -1) {
        return std::unexpected(error_peek(kEofList));
    } else if (first_) {
        first_ = false;
    } else {
        return std::unexpected(error_peek("expected `,` or `]`"));
    }
    if (c == ']') return std::unexpected(error_peek(kTrailingComma));
    if (c == -1) return std::unexpected(error_peek(kEofValue));
    return true;
}

Status Reader::end_array() {
    const int c = peek();
    if (c != ']') {
        return std::unexpected(error_peek(c == ','  ? kTrailingComma
                                          : c == -1 ? kEofList
                                                    : "trailing characters"));
    }
    ++pos_;
    leave();
    first_ = false;
    return {};
}

// Checks the full syntax of one value of whatever kind and drops it. For `[{"a":1}]` skip_stack_
// grows from `[` to `[{`, shrinks as each bracket closes, and the call returns once it is empty.
// Nesting here does not count against depth_left_.
Status Reader::skip_value() {
    // Open containers are kept as a string of '[' and '{' so that depth costs no recursion.
    std::string& open = skip_stack_;
    open.clear();
    for (;;) {
        // One value.
        const int c = peek();
        switch (c) {
            case -1:
                return std::unexpected(error_peek(kEofValue));
            case 'n':
            case 't':
            case 'f': {
                ++pos_;
                auto st = read_literal(c == 'n' ? "ull" : c == 't' ? "rue" : "alse");
                if (!st) return st;
                break;
            }
            case '"': {
                ++pos_;
                if (auto st = skip_string(); !st) return st;
                break;
            }
            case '[': {
                ++pos_;
                const int d = peek();
                // An empty container is a finished value and is not pushed, so the code after a
                // comma can treat a closing bracket there as a trailing comma.
                if (d == ']') {
                    ++pos_;
                    break;
                }
                if (d == -1) return std::unexpected(error_peek(kEofList));
                open += '[';
                continue;
            }
            case '{': {
                ++pos_;
                const int d = peek();
                if (d == '}') {
                    ++pos_;
                    break;
                }
                if (d == -1) return std::unexpected(error_peek(kEofObject));
                if (d != '"') return std::unexpected(error_peek("key must be a string"));
                ++pos_;
                if (auto st = skip_string(); !st) return st;
                if (auto st = read_colon(); !st) return st;
                open += '{';
                continue;
            }
            default: {
                if (c != '-' && !is_digit(c)) return std::unexpected(error_peek("expected value"));
                if (auto n = parse_number(false); !n) return std::unexpected(std::move(n.error()));
            }
        }
        // After a value: close containers or move on to the next member or element.
        for (;;) {
            // Returning before the next peek() leaves pos_ right at the end of the value, which
            // raw_value relies on to keep trailing white space out.
            if (open.empty()) return {};
            const bool list = open.back() == '[';
            const int d = peek();
            if (d == (list ? ']' : '}')) {
                ++pos_;
                open.pop_back();
                continue;
            }
            if (d == ',') {
                ++pos_;
                const int e = peek();
                if (e == (list ? ']' : '}')) return std::unexpected(error_peek(kTrailingComma));
                // An object's next key and colon are taken here, so that the outer loop always
                // starts at a value.
                if (!list) {
                    if (e != '"') {
                        return std::unexpected(
                            error_peek(e == -1 ? kEofValue : "key must be a string"));
                    }
                    ++pos_;
                    if (auto st = skip_string(); !st) return st;
                    if (auto st = read_colon(); !st) return st;
                }
                break;
            }
            if (d == -1) return std::unexpected(error_peek(list ? kEofList : kEofObject));
            return std::unexpected(
                error_peek(list ? "expected `,` or `]`" : "expected `,` or `}`"));
        }
    }
}

// The result is a view of the input, with the bytes as written: ` [1, 2] ,` gives `[1, 2]` with
// its inner blank.
Result<std::string_view> Reader::raw_value() {
    peek();
    const std::size_t start = pos_;
    if (auto st = skip_value(); !st) return std::unexpected(std::move(st.error()));
    return in_.substr(start, pos_ - start);
}

Status Reader::finish() {
    if (peek() != -1) return std::unexpected(error_peek("trailing characters"));
    return {};
}

}  // namespace velka::common::json
