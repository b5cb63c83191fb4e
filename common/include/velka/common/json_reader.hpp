#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "velka/common/json_error.hpp"

namespace velka::common::json {

// A number as read: integers that fit 64 bits stay integers, everything else is a double
// (also -0 and integers beyond the 64-bit ranges).
struct Number {
    enum class Kind : std::uint8_t { Unsigned, Signed, Float };
    Kind kind = Kind::Unsigned;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double f = 0.0;
};

// What a value was expected to be, as it appears in "invalid type" messages. Two parts so that
// "struct" and a record name need no joining until an error is actually made.
struct Expected {
    std::string_view head;
    std::string_view tail = {};
};

// Strict pull reader over one complete buffer. Every read skips leading whitespace (space, tab,
// line feed, carriage return). Objects and arrays that are read (not skipped) nest at most 127
// deep, the outermost counting as one.
class Reader {
  public:
    static constexpr int kMaxDepth = 127;

    explicit Reader(std::string_view input) noexcept : in_(input) {}

    // Skips whitespace; the next byte without consuming it, or -1 at the end.
    int peek() noexcept;

    // Error texts with " at line L column C": `error_at` for a byte index, `error_here` for the
    // bytes consumed so far, `error_peek` for the byte being looked at (1-based).
    Error error_at(std::string_view message, std::size_t index) const;
    Error error_here(std::string_view message) const { return error_at(message, pos_); }
    Error error_peek(std::string_view message) const;

    // "invalid type: {found}, expected {what}" for the value that starts here. A scalar is
    // consumed to describe it (and the position is after it); an object or array is not.
    Error invalid_type(Expected what);

    // "duplicate field `name`" positioned after the repeated key.
    Error duplicate_field(std::string_view name);

    // "invalid value: integer `N`, expected {what}" positioned after the number just read.
    Error invalid_integer(const Number& n, Expected what) const;

    // Scalars. A value of another JSON type fails with invalid_type(what).
    Status read_string(std::string& out, Expected what = {"a string"});
    // As read_string, but the text may point into the input (no escapes) or into `scratch`.
    Result<std::string_view> read_string_view(std::string& scratch, Expected what = {"a string"});
    Status read_bool(bool& out, Expected what = {"a boolean"});
    Result<Number> read_number(Expected what);
    Status read_u64(std::uint64_t& out, std::uint64_t max, Expected what);
    Status read_i64(std::int64_t& out, std::int64_t min, std::int64_t max, Expected what);
    Status read_f64(double& out, Expected what = {"f64"});
    // Consumes a `null` when one comes next; true when it did.
    Result<bool> read_null_if_present();

    // Objects: begin_object; then next_key until it yields false (at the closing brace, not yet
    // consumed); after each key read_colon and the value (or skip_value); then end_object.
    Status begin_object(Expected what);
    Result<bool> next_key(std::string_view& key);
    Status read_colon();
    Status end_object();

    // Arrays: begin_array; next_element until it yields false; end_array.
    Status begin_array(Expected what);
    Result<bool> next_element();
    Status end_array();

    // Reads and drops one well-formed value of any depth, without recursion.
    Status skip_value();
    // As skip_value, giving the value's exact text.
    Result<std::string_view> raw_value();

    // After the top-level value only whitespace may follow.
    Status finish();

  private:
    Status enter();
    void leave() noexcept { ++depth_left_; }
    Status read_literal(std::string_view rest);
    // `want_value` false only checks the syntax (skipped values may hold any magnitude).
    Result<Number> parse_number(bool want_value);
    // After the opening quote: the text points into the input when it has no escapes, else
    // into `scratch`.
    Status parse_string(std::string& scratch, std::string_view& view);
    Status skip_string();

    std::string_view in_;
    std::size_t pos_ = 0;
    int depth_left_ = kMaxDepth + 1;
    bool first_ = true;
    std::string key_scratch_;
    std::string skip_scratch_;
    std::string skip_stack_;
};

// Describes a number the way "invalid type"/"invalid value" messages name it.
std::string describe_number(const Number& n);
// "string \"...\"" with the text quoted for a message.
std::string describe_string(std::string_view text);

}  // namespace velka::common::json
