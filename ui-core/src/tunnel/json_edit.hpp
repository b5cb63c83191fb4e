#pragma once

// Small readers of a parsed configuration for the edits: members that may be missing or of
// another kind than expected are passed over, never an error.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "velka/common/json_value.hpp"

namespace velka::core::json_edit {

using common::json::Member;
using common::json::Value;

// The member `key` of `v` when `v` is an object that has it.
inline Value* member(Value* v, std::string_view key) {
    return v ? v->find(key) : nullptr;
}
inline const Value* member(const Value* v, std::string_view key) {
    return v ? v->find(key) : nullptr;
}

inline Value::Array* array_of(Value* v) {
    return v ? v->as_array() : nullptr;
}

inline const std::string* text_of(const Value* v) {
    return v ? v->as_string() : nullptr;
}

// Whether `v` is an object whose "type" is the text `type`.
inline bool has_type(const Value& v, std::string_view type) {
    const std::string* t = text_of(v.find("type"));
    return t && *t == type;
}

// A JSON integer from 0 up to the largest unsigned 64-bit value (no fraction, no exponent).
inline std::optional<std::uint64_t> non_negative_integer(const Value* v) {
    if (!v) return std::nullopt;
    if (const auto* u = std::get_if<std::uint64_t>(&v->data())) return *u;
    if (const auto* i = std::get_if<std::int64_t>(&v->data()); i && *i >= 0)
        return static_cast<std::uint64_t>(*i);
    return std::nullopt;
}

// Builds an object member by member. (An initializer list would copy every value, and a rule
// may hold a list of a hundred thousand entries.)
class ObjectBuilder {
  public:
    ObjectBuilder&& add(std::string_view key, Value value) && {
        members_.push_back(Member{std::string(key), std::move(value)});
        return std::move(*this);
    }
    Value build() && { return Value(std::move(members_)); }

  private:
    Value::Object members_;
};

}  // namespace velka::core::json_edit
