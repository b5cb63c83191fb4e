#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace velka::common::json {

// Which names the record binder (json_record.hpp) writes for its fields: the declared ones, or
// their snake_case forms. Keys written with `key` are never changed.
enum class KeyStyle : std::uint8_t { Declared, SnakeCase };

// Compact JSON writer: no whitespace anywhere; commas are placed by the writer.
class Writer {
  public:
    Writer() = default;
    // Appends to `initial` (which may already hold bytes).
    explicit Writer(std::string initial) : out_(std::move(initial)) {}

    void begin_object();
    void end_object();
    void begin_array();
    void end_array();
    void key(std::string_view name);
    void string(std::string_view text);
    void boolean(bool value);
    void null();
    void i64(std::int64_t value);
    void u64(std::uint64_t value);
    // Shortest round-trip form; non-finite values are written as null.
    void f64(double value);
    // An already encoded JSON value, written as it is.
    void raw(std::string_view json);

    KeyStyle key_style() const { return key_style_; }
    void set_key_style(KeyStyle style) { key_style_ = style; }

    std::string take() { return std::move(out_); }
    const std::string& view() const { return out_; }

  private:
    void separate();

    std::string out_;
    bool need_comma_ = false;
    KeyStyle key_style_ = KeyStyle::Declared;
};

// Appends `text` as a quoted JSON string; ill-formed UTF-8 becomes U+FFFD.
void append_quoted(std::string& out, std::string_view text);

// Appends what `append_quoted` writes between the quotes. A text cut at an ASCII byte gives, piece
// by piece, the same bytes as in one go.
void append_escaped(std::string& out, std::string_view text);

// Appends the shortest text that reads back as `value`: plain decimal for magnitudes in
// [1e-5, 1e16) with ".0" on whole numbers, exponent form outside; non-finite gives "null".
void append_f64(std::string& out, double value);

}  // namespace velka::common::json
