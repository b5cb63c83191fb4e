/*
 * Maps an HTTP status and its decoded error body to one kind of error, and renders errors as a
 * diagnostic text or as a Russian sentence for the user. Both renderers visit the variant with one
 * lambda per alternative, so a new alternative does not compile until each of them handles it.
 */
#include "velka/api/error.hpp"

#include <fmt/format.h>

#include "velka/api/records/signin.hpp"
#include "velka/common/json.hpp"

namespace velka::api {

namespace json = common::json;

namespace {

// Joins several lambdas into one callable for std::visit. The using line brings their call
// operators into one scope; without it the call would be ambiguous.
template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};

std::string quoted(std::string_view text) {
    std::string out;
    json::append_quoted(out, text);
    return out;
}

}  // namespace

std::string describe(const ApiError& error) {
    return std::visit(
        Overloaded{
            [](const ApiError::Network& e) { return fmt::format("Network({})", e.message); },
            [](const ApiError::Unauthorized&) { return std::string("Unauthorized"); },
            [](const ApiError::RateLimited&) { return std::string("RateLimited"); },
            [](const ApiError::Api& e) {
                // The doubled braces are fmt's escape for single ones. Status 409 with code "busy"
                // and no hint reads: Api { status: 409, code: "busy", hint: None }.
                return fmt::format("Api {{ status: {}, code: {}, hint: {} }}", e.status,
                                   quoted(e.code),
                                   e.hint ? "Some(" + quoted(*e.hint) + ")" : "None");
            },
            [](const ApiError::Decode& e) { return fmt::format("Decode({})", quoted(e.message)); },
        },
        error.value);
}

// For 401 and 429 the body is dropped, so its code and hint do not reach the user's message.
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
                // Tested before the hint, so this text wins even when the server sent a hint
                // along.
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

StatusClass status_class(std::uint16_t status) {
    if (status >= 200 && status <= 299) return StatusClass::Success;
    return status == 409 ? StatusClass::Conflict : StatusClass::Other;
}

}  // namespace velka::api
