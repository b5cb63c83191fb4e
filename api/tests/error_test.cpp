/*
 * Fixed tables that check how an ApiError turns into user text and log text, and how an HTTP
 * status turns into an ApiError or a StatusClass. No server is needed, since each case builds its
 * value in place. The texts are compared in full, so a changed message needs a changed row.
 */
#include "velka/api/error.hpp"

#include <gtest/gtest.h>

#include "velka/api/records/signin.hpp"

namespace velka::api {
namespace {

using E = ApiError;

TEST(UserMessage, EveryErrorHasItsRussianText) {
    // The hint beats the code, even when it is empty: Api{400, "x", ""} gives "", while an absent
    // hint gives "Ошибка: " and the code. The code wg_pool_unknown comes before both, so "a hint"
    // is not shown.
    const std::pair<ApiError, std::string> cases[] = {
        {E{E::Network{"connect refused"}}, "Нет связи с сервером. Проверьте интернет."},
        {E{E::Unauthorized{}}, "Неверный логин или пароль."},
        {E{E::RateLimited{}}, "Слишком много попыток. Подождите немного."},
        {E{E::Api{400, "wg_pool_unknown", "a hint"}},
         "Эта страна сейчас недоступна — выберите другую."},
        {E{E::Api{400, "promo_bad", "Промокод истёк."}}, "Промокод истёк."},
        {E{E::Api{400, "x", ""}}, ""},
        {E{E::Api{404, "promo_not_found", std::nullopt}}, "Ошибка: promo_not_found"},
        {E{E::Api{500, "", std::nullopt}}, "Ошибка: "},
        {E{E::Decode{"missing field `token`"}}, "Неожиданный ответ сервера."},
    };
    for (const auto& [error, text] : cases) EXPECT_EQ(user_message(error), text) << describe(error);
}

TEST(ErrorFromStatus, StatusDecidesBeforeTheBody) {
    // All three fields are filled so that the 401 and 429 checks prove the body is ignored there.
    const ApiErrorBody body{"code", "hint", "details"};
    EXPECT_EQ(error_from_status(401, body), E{E::Unauthorized{}});
    EXPECT_EQ(error_from_status(429, body), E{E::RateLimited{}});
    EXPECT_EQ(error_from_status(400, body), (E{E::Api{400, "code", "hint"}}));
    EXPECT_EQ(error_from_status(503, ApiErrorBody{}), (E{E::Api{503, "", std::nullopt}}));
}

TEST(Describe, NamesTheVariantAndItsData) {
    EXPECT_EQ(describe(E{E::Api{400, "c", std::nullopt}}),
              R"(Api { status: 400, code: "c", hint: None })");
    EXPECT_EQ(describe(E{E::Network{"boom"}}), "Network(boom)");
}

TEST(StatusClass, SuccessConflictOther) {
    using enum StatusClass;
    // Both edges of the 2xx range are covered: 199 and 300 are Other, 200 and 299 are Success.
    const std::pair<std::uint16_t, StatusClass> cases[] = {
        {200, Success}, {204, Success}, {299, Success}, {409, Conflict},
        {410, Other},   {199, Other},   {300, Other},   {500, Other}};
    for (const auto& [status, cls] : cases) EXPECT_EQ(status_class(status), cls) << status;
}

}  // namespace
}  // namespace velka::api
