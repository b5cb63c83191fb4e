#pragma once

// Declarative binding of records to JSON. A record declares its type name and a table of
// fields in declaration order:
//
//   struct DesktopAuthResponse {
//       std::string device_id;
//       std::optional<std::int64_t> shm_user_id;
//       static constexpr std::string_view json_name = "DesktopAuthResponse";
//       static constexpr auto json_fields = std::make_tuple(
//           json::field("deviceId", &DesktopAuthResponse::device_id),
//           json::field("shmUserId", &DesktopAuthResponse::shm_user_id, json::defaulted));
//   };
//
// and then `json::decode<DesktopAuthResponse>(bytes)` and `json::encode(record)` work. Records
// that need a form of their own specialise `json::Codec<T>` instead.
//
// A record may also be written in a second key style, snake_case, so that a form that repeats a
// record under other keys needs no second declaration: `json::encode(json::SnakeCase{record})`
// writes "device_id" and "shm_user_id" above. A field renamed in that form says so with
// `.snake("other_name")`, a field it leaves out with `.snake(json::omit)`.
//
// An optional field is written as null when it holds no value; a field declared with
// `.omit_when_absent()` is left out of the written object instead (request bodies whose keys are
// sent only when given).

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "velka/common/json_error.hpp"
#include "velka/common/json_reader.hpp"
#include "velka/common/json_value.hpp"
#include "velka/common/json_writer.hpp"

namespace velka::common::json {

// How an absent or null key decodes: required keys must be present (null only for an
// optional type); optional keys may be absent or null; defaulted keys may be absent and then
// keep the record's default value (null only for an optional type).
enum class Presence : std::uint8_t { Required, Optional, Defaulted };
inline constexpr Presence required = Presence::Required;
inline constexpr Presence optional = Presence::Optional;
inline constexpr Presence defaulted = Presence::Defaulted;

// Further key names accepted for a field when decoding.
struct Aliases {
    static constexpr std::size_t kMax = 4;
    std::array<std::string_view, kMax> names{};
    std::size_t count = 0;

    constexpr Aliases() = default;
    constexpr Aliases(std::initializer_list<std::string_view> list) {
        for (std::string_view name : list) names.at(count++) = name;
    }
};

// A value held as its exact JSON text (written back unchanged; empty text is written as null).
struct Raw {
    std::string text;
    bool operator==(const Raw&) const = default;
};

template <class T>
struct IsOptional : std::false_type {};
template <class U>
struct IsOptional<std::optional<U>> : std::true_type {};

// The tag of a field left out of the snake_case form.
struct Omit {};
inline constexpr Omit omit{};

template <class R, class M>
struct Field {
    using Record = R;
    using Type = M;

    std::string_view name;
    M R::*member;
    Presence presence;
    Aliases aliases;
    // The key in the snake_case form; empty: `name` with each upper-case ASCII letter written as
    // "_" and its lower-case form ("expiresAt" gives "expires_at").
    std::string_view snake_name;
    bool snake_omitted;
    // Written only when it holds a value (optional types only).
    bool absent_omitted = false;

    constexpr Field snake(std::string_view key) const {
        Field f = *this;
        f.snake_name = key;
        return f;
    }
    constexpr Field snake(Omit) const {
        Field f = *this;
        f.snake_omitted = true;
        return f;
    }
    constexpr Field omit_when_absent() const {
        static_assert(IsOptional<M>::value, "only an optional field can be absent");
        Field f = *this;
        f.absent_omitted = true;
        return f;
    }

    constexpr bool matches(std::string_view key) const {
        if (key == name) return true;
        for (std::size_t i = 0; i < aliases.count; ++i) {
            if (aliases.names[i] == key) return true;
        }
        return false;
    }
};

template <class R, class M>
constexpr Field<R, M> field(std::string_view name, M R::*member,
                            Presence presence = IsOptional<M>::value ? Presence::Optional
                                                                     : Presence::Required,
                            Aliases aliases = {}) {
    return {name, member, presence, aliases, {}, false};
}

template <class R, class M>
constexpr Field<R, M> field(std::string_view name, M R::*member, Aliases aliases) {
    return field(name, member, IsOptional<M>::value ? Presence::Optional : Presence::Required,
                 aliases);
}

template <class T>
concept JsonRecord = requires {
    { T::json_name } -> std::convertible_to<std::string_view>;
    T::json_fields;
};

// Text names of an enumeration: specialise with
//   static constexpr std::array<std::pair<E, std::string_view>, N> values{...};
template <class E>
struct EnumNames;

template <class E>
concept NamedEnum = std::is_enum_v<E> && requires {
    EnumNames<E>::values;
};

// read(Reader&, T&) and write(Writer&, const T&) for one C++ type.
template <class T>
struct Codec;

template <class T>
Status read(Reader& reader, T& out) {
    return Codec<T>::read(reader, out);
}

template <class T>
void write(Writer& writer, const T& value) {
    Codec<T>::write(writer, value);
}

// Decodes one whole value of type T; only whitespace may follow it.
template <class T>
Result<T> decode(std::string_view bytes) {
    Reader reader(bytes);
    T value{};
    if (auto st = Codec<T>::read(reader, value); !st) return std::unexpected(std::move(st.error()));
    if (auto st = reader.finish(); !st) return std::unexpected(std::move(st.error()));
    return value;
}

template <class T>
std::string encode(const T& value) {
    Writer writer;
    Codec<T>::write(writer, value);
    return writer.take();
}

// ---- scalar codecs ----

template <>
struct Codec<std::string> {
    static Status read(Reader& r, std::string& out) { return r.read_string(out); }
    static void write(Writer& w, const std::string& v) { w.string(v); }
};

template <>
struct Codec<bool> {
    static Status read(Reader& r, bool& out) { return r.read_bool(out); }
    static void write(Writer& w, bool v) { w.boolean(v); }
};

template <>
struct Codec<double> {
    static Status read(Reader& r, double& out) { return r.read_f64(out); }
    static void write(Writer& w, double v) { w.f64(v); }
};

template <std::integral T>
requires(!std::same_as<T, bool>) struct Codec<T> {
    static constexpr std::string_view width() {
        constexpr std::array<std::string_view, 4> u{"u8", "u16", "u32", "u64"};
        constexpr std::array<std::string_view, 4> s{"i8", "i16", "i32", "i64"};
        constexpr std::size_t i = sizeof(T) == 1 ? 0 : sizeof(T) == 2 ? 1 : sizeof(T) == 4 ? 2 : 3;
        return std::is_signed_v<T> ? s[i] : u[i];
    }
    static Status read(Reader& r, T& out) {
        if constexpr (std::is_signed_v<T>) {
            std::int64_t v = 0;
            auto st = r.read_i64(v, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(),
                                 {width()});
            if (st) out = static_cast<T>(v);
            return st;
        } else {
            std::uint64_t v = 0;
            auto st = r.read_u64(v, std::numeric_limits<T>::max(), {width()});
            if (st) out = static_cast<T>(v);
            return st;
        }
    }
    static void write(Writer& w, T v) {
        if constexpr (std::is_signed_v<T>) {
            w.i64(v);
        } else {
            w.u64(v);
        }
    }
};

template <>
struct Codec<Raw> {
    static Status read(Reader& r, Raw& out) {
        auto text = r.raw_value();
        if (!text) return std::unexpected(std::move(text.error()));
        out.text.assign(*text);
        return {};
    }
    static void write(Writer& w, const Raw& v) {
        if (v.text.empty()) {
            w.null();
        } else {
            w.raw(v.text);
        }
    }
};

template <>
struct Codec<Value> {
    static Status read(Reader& r, Value& out) { return read_value(r, out); }
    static void write(Writer& w, const Value& v) { write_value(w, v); }
};

// ---- composite codecs ----

template <class U>
struct Codec<std::optional<U>> {
    static Status read(Reader& r, std::optional<U>& out) {
        auto null = r.read_null_if_present();
        if (!null) return std::unexpected(std::move(null.error()));
        if (*null) {
            out.reset();
            return {};
        }
        U value{};
        if (auto st = Codec<U>::read(r, value); !st) return st;
        out = std::move(value);
        return {};
    }
    static void write(Writer& w, const std::optional<U>& v) {
        if (v) {
            Codec<U>::write(w, *v);
        } else {
            w.null();
        }
    }
};

template <class U>
struct Codec<std::vector<U>> {
    static Status read(Reader& r, std::vector<U>& out) {
        if (auto st = r.begin_array({"a sequence"}); !st) return st;
        out.clear();
        for (;;) {
            auto more = r.next_element();
            if (!more) return std::unexpected(std::move(more.error()));
            if (!*more) break;
            if constexpr (std::is_same_v<U, bool>) {
                bool item = false;
                if (auto st = Codec<bool>::read(r, item); !st) return st;
                out.push_back(item);
            } else {
                if (auto st = Codec<U>::read(r, out.emplace_back()); !st) return st;
            }
        }
        return r.end_array();
    }
    static void write(Writer& w, const std::vector<U>& v) {
        w.begin_array();
        for (const U& item : v) Codec<U>::write(w, item);
        w.end_array();
    }
};

template <NamedEnum E>
struct Codec<E> {
    static Status read(Reader& r, E& out) {
        std::string scratch;
        auto text = r.read_string_view(scratch, {"variant identifier"});
        if (!text) return std::unexpected(std::move(text.error()));
        for (const auto& [value, name] : EnumNames<E>::values) {
            if (name == *text) {
                out = value;
                return {};
            }
        }
        std::string message = "unknown variant `" + std::string(*text) + "`, expected one of ";
        bool first = true;
        for (const auto& entry : EnumNames<E>::values) {
            message += first ? "`" : ", `";
            message += entry.second;
            message += '`';
            first = false;
        }
        return std::unexpected(r.error_here(message));
    }
    static void write(Writer& w, E v) {
        for (const auto& [value, name] : EnumNames<E>::values) {
            if (value == v) return w.string(name);
        }
        w.null();
    }
};

// A value written with the snake_case keys of every record in it (and only written: forms are
// handed on, never read back).
template <class T>
struct SnakeCase {
    T value;
};

template <class T>
struct Codec<SnakeCase<T>> {
    static void write(Writer& w, const SnakeCase<T>& v) {
        const KeyStyle outer = w.key_style();
        w.set_key_style(KeyStyle::SnakeCase);
        Codec<T>::write(w, v.value);
        w.set_key_style(outer);
    }
};

namespace detail {

// Writes a field's key in the writer's key style; false when that style leaves the field out.
bool write_field_key(Writer& w, std::string_view name, std::string_view snake_name,
                     bool snake_omitted);

// Writes one field of `record` as its key and value, unless the key style or an absent value
// leaves it out.
template <class F, class R>
void write_field(Writer& w, const F& f, const R& record) {
    const auto& value = record.*(f.member);
    if constexpr (IsOptional<typename F::Type>::value) {
        if (f.absent_omitted && !value) return;
    }
    if (write_field_key(w, f.name, f.snake_name, f.snake_omitted)) {
        Codec<typename F::Type>::write(w, value);
    }
}

template <class T>
inline constexpr std::size_t field_count =
    std::tuple_size_v<std::remove_cvref_t<decltype(T::json_fields)>>;

template <class T, std::size_t I>
using FieldAt = std::remove_cvref_t<decltype(std::get<I>(T::json_fields))>;

template <class T, std::size_t... I>
std::size_t find_field(std::string_view key, std::index_sequence<I...>) {
    std::size_t found = sizeof...(I);
    (void)((std::get<I>(T::json_fields).matches(key) ? (found = I, true) : false) || ...);
    return found;
}

template <class T, std::size_t... I>
constexpr std::array<std::string_view, sizeof...(I)> field_names(std::index_sequence<I...>) {
    return {std::get<I>(T::json_fields).name...};
}

template <class T, std::size_t... I>
Status read_field(Reader& r, T& out, std::size_t index, std::index_sequence<I...>) {
    Status st;
    (void)((index == I ? (st = Codec<typename FieldAt<T, I>::Type>::read(
                              r, out.*(std::get<I>(T::json_fields).member)),
                          true)
                       : false) ||
           ...);
    return st;
}

// Settles the fields never seen, in declaration order.
template <class T, std::size_t N, std::size_t... I>
Status settle_absent(Reader& r, T& out, const std::array<bool, N>& seen,
                     std::index_sequence<I...>) {
    Status st;
    auto one = [&]<std::size_t K>(std::integral_constant<std::size_t, K>) {
        if (seen[K]) return true;
        constexpr auto& f = std::get<K>(T::json_fields);
        if constexpr (IsOptional<typename FieldAt<T, K>::Type>::value) {
            if (f.presence != Presence::Required) {
                (out.*(f.member)).reset();
                return true;
            }
        }
        if (f.presence == Presence::Required) {
            st = std::unexpected(r.error_here("missing field `" + std::string(f.name) + "`"));
            return false;
        }
        return true;
    };
    (void)(one(std::integral_constant<std::size_t, I>{}) && ...);
    return st;
}

}  // namespace detail

template <JsonRecord T>
struct Codec<T> {
    static Status read(Reader& r, T& out) {
        constexpr std::size_t n = detail::field_count<T>;
        constexpr auto seq = std::make_index_sequence<n>{};
        static constexpr auto names = detail::field_names<T>(seq);
        if (auto st = r.begin_object({"struct ", T::json_name}); !st) return st;
        std::array<bool, n> seen{};
        std::string_view key;
        for (;;) {
            auto more = r.next_key(key);
            if (!more) return std::unexpected(std::move(more.error()));
            if (!*more) break;
            const std::size_t index = detail::find_field<T>(key, seq);
            if (index == n) {
                if (auto st = r.read_colon(); !st) return st;
                if (auto st = r.skip_value(); !st) return st;
                continue;
            }
            if (seen[index]) return std::unexpected(r.duplicate_field(names[index]));
            seen[index] = true;
            if (auto st = r.read_colon(); !st) return st;
            if (auto st = detail::read_field(r, out, index, seq); !st) return st;
        }
        if (auto st = r.end_object(); !st) return st;
        return detail::settle_absent(r, out, seen, seq);
    }

    static void write(Writer& w, const T& v) {
        w.begin_object();
        std::apply([&](const auto&... f) { (detail::write_field(w, f, v), ...); }, T::json_fields);
        w.end_object();
    }
};

}  // namespace velka::common::json
