#include "velka/api/error.hpp"

#include <fmt/format.h>

#include <limits>

#include "velka/api/records/signin.hpp"
#include "velka/common/json.hpp"

namespace velka::api {

namespace json = common::json;

namespace {

template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};

std::string quoted(std::string_view text) {
    std::string out;
    json::append_quoted(out, text);
    return out;
}

// An integer member within the signed 64-bit range; fractions, exponents, other types give 0.
std::int64_t i64_member(const json::Value& body, std::string_view key) {
    const json::Value* v = body.find(key);
    if (v == nullptr) return 0;
    if (const auto* i = std::get_if<std::int64_t>(&v->data())) return *i;
    if (const auto* u = std::get_if<std::uint64_t>(&v->data())) {
        return *u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                   ? static_cast<std::int64_t>(*u)
                   : 0;
    }
    return 0;
}

bool string_member_is(const json::Value& body, std::string_view key, std::string_view expected) {
    const json::Value* v = body.find(key);
    return v != nullptr && v->as_string() != nullptr && *v->as_string() == expected;
}

WgBusy read_wg_busy(const json::Value& body) {
    WgBusy busy;
    if (const json::Value* label = body.find("holderLabel"); label && label->as_string()) {
        busy.holder_label = *label->as_string();
    }
    if (const json::Value* stale = body.find("holderStale"); stale && stale->as_bool()) {
        busy.holder_stale = *stale->as_bool();
    }
    busy.free_in_sec = i64_member(body, "freeInSec");
    return busy;
}

// A body that is not JSON reads as null, so every member lookup finds nothing.
json::Value parse_or_null(std::string_view body) {
    auto value = json::parse_value(body);
    return value ? std::move(*value) : json::Value();
}

}  // namespace

std::string describe(const ApiError& error) {
    return std::visit(
        Overloaded{
            [](const ApiError::Network& e) { return fmt::format("Network({})", e.message); },
            [](const ApiError::Unauthorized&) { return std::string("Unauthorized"); },
            [](const ApiError::RateLimited&) { return std::string("RateLimited"); },
            [](const ApiError::Api& e) {
                return fmt::format("Api {{ status: {}, code: {}, hint: {} }}", e.status,
                                   quoted(e.code),
                                   e.hint ? "Some(" + quoted(*e.hint) + ")" : "None");
            },
            [](const ApiError::Decode& e) { return fmt::format("Decode({})", quoted(e.message)); },
        },
        error.value);
}

ApiError error_from_status(std::uint16_t status, const ApiErrorBody& body) {
    if (status == 401) return {ApiError::Unauthorized{}};
    if (status == 429) return {ApiError::RateLimited{}};
    return {ApiError::Api{status, body.error, body.hint}};
}

std::string user_message(const ApiError& error) {
    return std::visit(
        Overloaded{
            [](const ApiError::Network&) {
                return std::string("Нет связи с сервером. Проверьте интернет.");
            },
            [](const ApiError::Unauthorized&) { return std::string("Неверный логин или пароль."); },
            [](const ApiError::RateLimited&) {
                return std::string("Слишком много попыток. Подождите немного.");
            },
            [](const ApiError::Api& e) {
                if (e.code == "wg_pool_unknown") {
                    return std::string("Эта страна сейчас недоступна — выберите другую.");
                }
                if (e.hint) return *e.hint;
                return "Ошибка: " + e.code;
            },
            [](const ApiError::Decode&) { return std::string("Неожиданный ответ сервера."); },
        },
        error.value);
}

int status_class(std::uint16_t status) {
    if (status >= 200 && status <= 299) return 0;
    return status == 409 ? 1 : 2;
}

WgAcquireResult parse_wg_acquire(std::uint16_t status, std::string_view body) {
    const json::Value value = parse_or_null(body);
    if (status >= 200 && status <= 299) {
        return {WgAcquireResult::Acquired{i64_member(value, "userServiceId")}};
    }
    if (status == 409) {
        if (string_member_is(value, "error", "no_active_wg"))
            return {WgAcquireResult::NoActiveWg{}};
        if (string_member_is(value, "error", "wg_busy")) {
            return {WgAcquireResult::Busy{read_wg_busy(value)}};
        }
    }
    return {WgAcquireResult::Other{}};
}

std::optional<WgBusy> parse_wg_busy(std::string_view body) {
    const json::Value value = parse_or_null(body);
    if (!string_member_is(value, "error", "wg_busy")) return std::nullopt;
    return read_wg_busy(value);
}

}  // namespace velka::api
