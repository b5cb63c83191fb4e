#include "velka/api/error.hpp"

#include <gtest/gtest.h>

#include "velka/api/records/signin.hpp"

namespace velka::api {
namespace {

using E = ApiError;

TEST(UserMessage, EveryErrorHasItsRussianText) {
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
    const std::pair<std::uint16_t, int> cases[] = {{200, 0}, {204, 0}, {299, 0}, {409, 1},
                                                   {410, 2}, {199, 2}, {300, 2}, {500, 2}};
    for (const auto& [status, cls] : cases) EXPECT_EQ(status_class(status), cls) << status;
}

TEST(ParseWgAcquire, ReadsEveryOutcome) {
    using R = WgAcquireResult;
    struct Case {
        std::uint16_t status;
        std::string body;
        R expected;
    };
    const Case cases[] = {
        {200, R"({"userServiceId":12})", R{R::Acquired{12}}},
        {200, R"({"userServiceId":-4})", R{R::Acquired{-4}}},
        {200, R"({"userServiceId":12.0})", R{R::Acquired{0}}},
        {200, R"({"userServiceId":1e3})", R{R::Acquired{0}}},
        {200, R"({"userServiceId":9223372036854775808})", R{R::Acquired{0}}},
        {200, R"({"userServiceId":"12"})", R{R::Acquired{0}}},
        {200, "not json", R{R::Acquired{0}}},
        {409, R"({"error":"no_active_wg"})", R{R::NoActiveWg{}}},
        {409, R"({"error":"WG_BUSY"})", R{R::Other{}}},
        {409, R"({"error":"wg_busy","holderLabel":null,"freeInSec":-3})",
         R{R::Busy{WgBusy{std::nullopt, false, -3}}}},
        {409,
         R"j({"error":"wg_busy","holderLabel":"PC (Windows)","holderStale":true,"freeInSec":40})j",
         R{R::Busy{WgBusy{"PC (Windows)", true, 40}}}},
        {409, R"({"error":"wg_busy","holderStale":"yes","freeInSec":1.5})",
         R{R::Busy{WgBusy{std::nullopt, false, 0}}}},
        {409, "", R{R::Other{}}},
        {500, R"({"error":"wg_busy"})", R{R::Other{}}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_wg_acquire(c.status, c.body), c.expected) << c.status << " " << c.body;
    }
}

TEST(ParseWgBusy, OnlyForTheBusyCode) {
    EXPECT_EQ(parse_wg_busy(R"({"error":"wg_busy","freeInSec":5})"),
              (WgBusy{std::nullopt, false, 5}));
    EXPECT_EQ(parse_wg_busy(R"({"error":"other"})"), std::nullopt);
    EXPECT_EQ(parse_wg_busy("[1,2]"), std::nullopt);
    EXPECT_EQ(parse_wg_busy("<html>"), std::nullopt);
}

}  // namespace
}  // namespace velka::api
