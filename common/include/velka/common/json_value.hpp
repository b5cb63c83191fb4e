#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "velka/common/json_error.hpp"
#include "velka/common/json_reader.hpp"
#include "velka/common/json_writer.hpp"

namespace velka::common::json {

struct Member;

// A generic JSON value. Objects keep their members in order; numbers keep the reader's
// distinction between unsigned, signed and floating point.
class Value {
  public:
    using Array = std::vector<Value>;
    using Object = std::vector<Member>;
    using Data = std::variant<std::nullptr_t, bool, std::uint64_t, std::int64_t, double,
                              std::string, Array, Object>;

    Value();
    Value(std::nullptr_t);
    Value(bool b);
    Value(std::uint64_t n);
    Value(std::int64_t n);
    Value(int n);
    Value(double d);
    Value(std::string s);
    Value(std::string_view s);
    Value(const char* s);
    Value(Array a);
    Value(Object o);

    const Data& data() const { return data_; }
    Data& data() { return data_; }

    bool is_null() const { return std::holds_alternative<std::nullptr_t>(data_); }
    const bool* as_bool() const { return std::get_if<bool>(&data_); }
    const std::string* as_string() const { return std::get_if<std::string>(&data_); }
    const Array* as_array() const { return std::get_if<Array>(&data_); }
    Array* as_array() { return std::get_if<Array>(&data_); }
    const Object* as_object() const { return std::get_if<Object>(&data_); }
    Object* as_object() { return std::get_if<Object>(&data_); }
    // Any number as a double (nullptr-free: false when the value is no number).
    bool to_f64(double& out) const;

    // The member `key` of an object, or nullptr (also when this is no object).
    const Value* find(std::string_view key) const;
    Value* find(std::string_view key);
    // Sets member `key` of an object (replacing its value when present); a non-object becomes
    // an empty object first.
    Value& set(std::string_view key, Value v);

    bool operator==(const Value& other) const;

  private:
    Data data_;
};

struct Member {
    std::string key;
    Value value;
    bool operator==(const Member&) const = default;
};

// Defined here, where Member is complete.
inline Value::Value() = default;
inline Value::Value(std::nullptr_t) {}
inline Value::Value(bool b) : data_(b) {}
inline Value::Value(std::uint64_t n) : data_(n) {}
inline Value::Value(std::int64_t n) : data_(n) {}
inline Value::Value(int n) : data_(static_cast<std::int64_t>(n)) {}
inline Value::Value(double d) : data_(d) {}
inline Value::Value(std::string s) : data_(std::move(s)) {}
inline Value::Value(std::string_view s) : data_(std::string(s)) {}
inline Value::Value(const char* s) : data_(std::string(s)) {}
inline Value::Value(Array a) : data_(std::move(a)) {}
inline Value::Value(Object o) : data_(std::move(o)) {}
inline bool Value::operator==(const Value& other) const {
    return data_ == other.data_;
}

// Parses one whole value; only whitespace may follow. A key given twice keeps its first place
// and its last value.
Result<Value> parse_value(std::string_view bytes);
// Reads one value at the reader's position (for codecs of records that hold one).
Status read_value(Reader& reader, Value& out);

// Names a value the way "invalid type" messages do: null, boolean `true`, integer `5`,
// floating point `1.5`, string "x", sequence, map.
std::string describe_value(const Value& value);

enum class KeyOrder : std::uint8_t { AsStored, Ascending };

void write_value(Writer& writer, const Value& value, KeyOrder order = KeyOrder::AsStored);
std::string to_string(const Value& value, KeyOrder order = KeyOrder::AsStored);

}  // namespace velka::common::json
