// The account commands' own requests and replies, through the real table against HTTPS test
// backends: the password reset, the public settings, tariffs and trial, promo codes.

#include <gtest/gtest.h>

#include <span>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "account_backend.hpp"

namespace velka::core {
namespace {

using testing::error;
using testing::kBasePath;
using testing::kLogin;
using testing::SessionState;

// A body that cannot be parsed as JSON, used to tell the commands that read their reply from those
// that look only at the status.
const std::string kHtml = "<html>bad gateway</html>";

// Leaves the content type at the default of test::Reply; rows that need another one write the
// Reply out in full.
test::Reply json_reply(int status, std::string body) {
    return {.status = status, .body = std::move(body)};
}

using Case = testing::ReplyCase;

class AccountRepliesTest : public testing::AccountBackendTest {};

TEST_F(AccountRepliesTest, PasswordReset) {
    // The spaces in " A@x " and "12 3" must reach the server as typed, so neither the command nor
    // the request may trim them. The mode is not among the arguments; the command adds it.
    const std::string request_body = R"({"email":" A@x ","mode":"code"})";
    const std::string confirm_body = R"({"code":"12 3","email":" A@x ","password":"n\"ew"})";
    const std::string request_args = R"({"email":" A@x "})";
    const std::string confirm_args = R"({"email":" A@x ","code":"12 3","password":"n\"ew"})";
    // Any 2xx counts as sent, even an empty 204 that is not JSON. For a 409 the server's hint is
    // shown if there is one, and only without it the error code after "Ошибка: ". The 401 and 429
    // rows get fixed texts of their own.
    const Case requests[] = {
        {"sent", "password_reset_request", request_args, json_reply(200, "{}"), "null",
         "POST /account/password-reset/request", request_body},
        {"any 2xx body",
         "password_reset_request",
         request_args,
         {.status = 204, .body = "", .content_type = "text/plain"},
         "null"},
        {"401", "password_reset_request", request_args, json_reply(401, "{}"),
         error("Неверный логин или пароль.")},
        {"429", "password_reset_request", request_args, json_reply(429, "{}"),
         error("Слишком много попыток. Подождите немного.")},
        {"409 with a hint", "password_reset_request", request_args,
         json_reply(409, R"({"error":"busy","hint":"Подождите"})"), error("Подождите")},
        {"409 without a hint", "password_reset_request", request_args,
         json_reply(409, R"({"error":"busy"})"), error("Ошибка: busy")},
    };
    run_reply_cases(requests);
    // A confirmed reset changes the remembered password: PasswordResetForgetsTheStalePassword.
    const Case confirms[] = {
        {"wrong code", "password_reset_confirm", confirm_args,
         json_reply(400, R"({"error":"bad_code"})"), error("Ошибка: bad_code")},
        {"401", "password_reset_confirm", confirm_args, json_reply(401, ""),
         error("Неверный логин или пароль.")},
    };
    run_reply_cases(confirms);
}

// After a reset the remembered password is stale: the login stays remembered, the password goes.
TEST_F(AccountRepliesTest, PasswordResetForgetsTheStalePassword) {
    builtin_ = start_backend();
    auto app = make_app();
    // Only the fourth member is filled, the login that get_remembered answers with below. The
    // command therefore has to work without any session.
    set_session(*app, {std::nullopt, std::nullopt, std::nullopt, kLogin});
    // A success whose body is HTML: the expected "null" shows that the command goes by the status
    // and does not parse the page.
    builtin_->on("POST", kBasePath + std::string("/account/password-reset/confirm"),
                 json_reply(200, kHtml));
    EXPECT_EQ(invoke(*app, "password_reset_confirm",
                     R"({"email":" A@x ","code":"12 3","password":"n\"ew"})"),
              CommandResult("null"));
    EXPECT_EQ(sent(*builtin_), std::vector<std::string>{"POST /account/password-reset/confirm"});
    EXPECT_EQ(builtin_->requests()[0].body,
              R"({"code":"12 3","email":" A@x ","password":"n\"ew"})");
    // The stored login is u@x while the reset was for " A@x ", and the password is cleared all the
    // same. The first three members stay empty, so a reset does not sign in.
    EXPECT_EQ(session_of(*app), (SessionState{std::nullopt, std::nullopt, std::nullopt,
                                              api::StoredLogin{"u@x", ""}}));
    // The cleared password is answered as an empty string, not as null, and the login is still
    // there to fill the form.
    EXPECT_EQ(invoke(*app, "get_remembered"), CommandResult(R"({"login":"u@x","password":""})"));
}

TEST_F(AccountRepliesTest, PublicBranding) {
    // Absent and null are not the same here. Missing texts become null and missing flags become
    // false, but a flag sent as null fails the whole reply, as does tgSubscribers sent as the
    // number 5 instead of the string "5". Unknown keys such as "other" are dropped.
    const Case cases[] = {
        {"nothing set", "get_branding", "{}", json_reply(200, "{}"),
         R"({"support_url":null,"news_channel_url":null,"tg_subscribers":null,)"
         R"("require_email_on_signup":false,"require_email_confirmation":false,)"
         R"("recovery_base_url":null})",
         "GET /branding-public", ""},
        {"everything set", "get_branding", "{}",
         json_reply(200, R"({"supportUrl":"s","newsChannelUrl":"n","tgSubscribers":"5",)"
                         R"("requireEmailOnSignup":true,"requireEmailConfirmation":true,)"
                         R"("recoveryBaseUrl":"r","other":1})"),
         R"({"support_url":"s","news_channel_url":"n","tg_subscribers":"5",)"
         R"("require_email_on_signup":true,"require_email_confirmation":true,)"
         R"("recovery_base_url":"r"})"},
        {"null flag", "get_branding", "{}", json_reply(200, R"({"requireEmailOnSignup":null})"),
         error("Неожиданный ответ сервера.")},
        {"count as a number", "get_branding", "{}", json_reply(200, R"({"tgSubscribers":5})"),
         error("Неожиданный ответ сервера.")},
        // Public: a 401 neither signs in nor signs out.
        {"401", "get_branding", "{}", json_reply(401, "{}"), error("Неверный логин или пароль.")},
    };
    run_reply_cases(cases);
}

TEST_F(AccountRepliesTest, BrandingWithoutSessionAndPastASilentOrigin) {
    // No session is set, since the settings are public. The one-second timeout bounds the wait for
    // the origin that never answers.
    auto app = make_app(std::chrono::milliseconds(1000));
    other_->on("GET", kBasePath + "/branding-public", test::Reply{.hang = true});
    builtin_->on("GET", kBasePath + "/branding-public", json_reply(200, R"({"supportUrl":"s"})"));
    // Without this the order of origins would not be fixed, and the request might never meet the
    // hanging one.
    try_other_first(*app->state);
    const auto got = invoke(*app, "get_branding");
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_TRUE(got->starts_with(R"({"support_url":"s",)")) << *got;
    EXPECT_EQ(sent(*other_), std::vector<std::string>{"GET /branding-public"});
    // The whole log is compared, so the move to the second origin must leave exactly this one
    // line, with no separate entry for the timeout.
    EXPECT_EQ(log_lines(), std::vector<std::string>{"backend: using " +
                                                    api::testing::origin_of(api::testing::kHostA)});
}

TEST_F(AccountRepliesTest, Tariffs) {
    // A missing "tariffs" key means an empty list, but an explicit null is an error. Optional
    // fields of a tariff are filled in: descr and kind with null, is_trial with false. A missing
    // period is not, and one such tariff fails the whole list instead of being left out. Numbers
    // are answered as floating point, so 199 becomes 199.0.
    const Case cases[] = {
        {"no key", "get_tariffs", "{}", json_reply(200, "{}"), "[]", "GET /tariffs", ""},
        {"empty list", "get_tariffs", "{}", json_reply(200, R"({"tariffs":[]})"), "[]"},
        {"a row per tariff, the category dropped", "get_tariffs", "{}",
         json_reply(200, R"({"tariffs":[{"id":3,"name":"M","cost":199,"period":1,)"
                         R"("category":"vless"},{"id":-4,"name":"T","descr":"d","cost":0.5,)"
                         R"("period":0.25,"kind":"wg","isTrial":true}]})"),
         R"([{"id":3,"name":"M","descr":null,"cost":199.0,"period":1.0,"kind":null,)"
         R"("is_trial":false},{"id":-4,"name":"T","descr":"d","cost":0.5,"period":0.25,)"
         R"("kind":"wg","is_trial":true}])"},
        {"one tariff without period fails the list", "get_tariffs", "{}",
         json_reply(200, R"({"tariffs":[{"id":1,"name":"A","cost":1,"period":1},)"
                         R"({"id":2,"name":"B","cost":1}]})"),
         error("Неожиданный ответ сервера.")},
        {"null list", "get_tariffs", "{}", json_reply(200, R"({"tariffs":null})"),
         error("Неожиданный ответ сервера.")},
    };
    run_reply_cases(cases);
}

TEST_F(AccountRepliesTest, Trial) {
    const test::Reply active = json_reply(200, R"({"state":"active"})");
    // An absent, null or empty preference sends the same request, with no query at all. Otherwise
    // the value is percent-encoded, so "a b&c=d" becomes a%20b%26c%3Dd and its & and = cannot
    // start another parameter. In a 200 reply "state" is required and a hint is ignored, whereas
    // in a refusal the hint takes precedence over the error code.
    const Case cases[] = {
        {"no preference", "start_trial", "{}", active, R"({"state":"active","error":null})",
         "POST /trial/start", "{}"},
        {"null preference", "start_trial", R"({"prefer":null})", active,
         R"({"state":"active","error":null})", "POST /trial/start", "{}"},
        {"empty preference", "start_trial", R"({"prefer":""})", active,
         R"({"state":"active","error":null})", "POST /trial/start", "{}"},
        {"wg", "start_trial", R"({"prefer":"wg"})", active, R"({"state":"active","error":null})",
         "POST /trial/start?prefer=wg", "{}"},
        {"encoded", "start_trial", R"({"prefer":"a b&c=d"})", active,
         R"({"state":"active","error":null})", "POST /trial/start?prefer=a%20b%26c%3Dd", "{}"},
        {"the error passed on, the hint never", "start_trial", "{}",
         json_reply(200, R"({"state":"none","error":"used","hint":"h","serviceId":1})"),
         R"({"state":"none","error":"used"})"},
        {"a hint alone is not an error", "start_trial", "{}",
         json_reply(200, R"({"state":"none","hint":"h"})"), R"({"state":"none","error":null})"},
        {"no state", "start_trial", "{}", json_reply(200, R"({"error":"x"})"),
         error("Неожиданный ответ сервера.")},
        {"refused with a hint", "start_trial", "{}",
         json_reply(409, R"({"error":"trial_used","hint":"Пробный период уже был"})"),
         error("Пробный период уже был")},
        {"refused without a hint", "start_trial", "{}",
         json_reply(409, R"({"error":"trial_used"})"), error("Ошибка: trial_used")},
    };
    run_reply_cases(cases);
}

TEST_F(AccountRepliesTest, PromoCodes) {
    // One reply with two expected answers, because the commands treat the same refusal
    // differently.
    struct Row {
        std::string_view what;
        test::Reply reply;
        CommandResult redeem;
        CommandResult apply;
    };
    // Builds the expected JSON by hand. The message is put in quotes here, but error and hint are
    // inserted as they are, so the caller passes either null or a text that already has its
    // quotes.
    const auto promo = [](bool ok, std::string message, std::string error, std::string hint) {
        return "{\"ok\":" + std::string(ok ? "true" : "false") + ",\"message\":\"" + message +
               "\",\"error\":" + error + ",\"hint\":" + hint + "}";
    };
    // redeem_promo turns each of these replies into a result, even an error status or an
    // unreadable page, for which it makes up a message with the HTTP code. apply_promo gives a
    // result only for a 2xx with readable JSON and fails otherwise. For redeem_promo "ok" needs
    // both the flag and a 2xx: a 400 that says ok is still answered with false. "Ошибка: " stands
    // alone where the body names no error.
    const Row rows[] = {
        {"accepted", json_reply(200, R"({"ok":true,"message":"m","balance":5,"bonus":1})"),
         promo(true, "m", "null", "null"), promo(true, "m", "null", "null")},
        {"2xx saying no", json_reply(200, R"({"ok":false,"message":"m"})"),
         promo(false, "m", "null", "null"), promo(false, "m", "null", "null")},
        {"2xx without ok", json_reply(200, R"({"message":"m"})"), promo(false, "m", "null", "null"),
         promo(false, "m", "null", "null")},
        {"2xx not JSON", json_reply(200, kHtml),
         promo(false, "Не удалось активировать (HTTP 200)", "null", "null"),
         error("Неожиданный ответ сервера.")},
        {"unknown code", json_reply(404, R"({"ok":false,"error":"promo_not_found"})"),
         promo(false, "", R"("promo_not_found")", "null"), error("Ошибка: promo_not_found")},
        {"unknown code with a hint",
         json_reply(404, R"({"ok":false,"error":"promo_not_found","hint":"h"})"),
         promo(false, "", R"("promo_not_found")", R"("h")"), error("h")},
        {"error status saying ok", json_reply(400, R"({"ok":true,"message":"m"})"),
         promo(false, "m", "null", "null"), error("Ошибка: ")},
        {"502 page",
         {.status = 502, .body = kHtml, .content_type = "text/html"},
         promo(false, "Не удалось активировать (HTTP 502)", "null", "null"),
         error("Ошибка: ")},
        {"429", json_reply(429, R"({"ok":false,"message":"m"})"), promo(false, "m", "null", "null"),
         error("Слишком много попыток. Подождите немного.")},
    };
    for (const Row& row : rows) {
        for (const auto& [command, path, answer] :
             {std::tuple{"redeem_promo", "/promo/redeem", row.redeem},
              std::tuple{"apply_promo", "/promo/apply", row.apply}}) {
            // The code keeps its outer spaces in both the arguments and the expected body, so
            // neither command may trim it.
            const Case c{row.what,
                         command,
                         R"({"code":"  x "})",
                         row.reply,
                         answer,
                         std::string("POST ") + path,
                         R"({"code":"  x "})"};
            // Wraps the single case in a span of length one. The span does not own the case, so c
            // has to live until the call returns, which it does as a local of the loop body.
            run_reply_cases(std::span(&c, 1));
        }
    }
}

// A 401 renews the session for both promo requests, and the second reply is answered.
TEST_F(AccountRepliesTest, PromoAfterRelogin) {
    for (const auto& [command, path] :
         {std::pair{"redeem_promo", "/promo/redeem"}, std::pair{"apply_promo", "/promo/apply"}}) {
        // A new backend for each command, so that the list of requests and the sequence of replies
        // start from the beginning.
        builtin_ = start_backend();
        auto app = make_app();
        // The tokens are old, but the login in the third member is there to sign in again with.
        // The fourth, the remembered login, is empty and must stay so.
        set_session(*app, {"old", "old", kLogin, std::nullopt});
        // The order of the replies matters: the first request is refused and the repeated one
        // accepted. redeem_promo answers other refusals with ok false, so a 401 that was not
        // retried would show up here as a different result.
        builtin_->on_sequence("POST", kBasePath + path,
                              {json_reply(401, R"({"ok":false,"error":"auth"})"),
                               json_reply(200, R"({"ok":true,"message":"m"})")});
        builtin_->on("POST", kBasePath + "/desktop/auth",
                     json_reply(200, R"({"deviceId":"d","token":"new","expiresInSec":1})"));
        EXPECT_EQ(invoke(*app, command, R"({"code":"c"})"),
                  CommandResult(R"({"ok":true,"message":"m","error":null,"hint":null})"))
            << command;
        // Exactly one login between two identical requests: the command is repeated once after the
        // renewal, and the login is not.
        EXPECT_EQ(sent(*builtin_),
                  (std::vector<std::string>{std::string("POST ") + path, "POST /desktop/auth",
                                            std::string("POST ") + path}))
            << command;
        // Both tokens are replaced, while the login used for the renewal is kept and does not
        // become a remembered one.
        EXPECT_EQ(session_of(*app), (SessionState{"new", "new", kLogin, std::nullopt})) << command;
    }
}

}  // namespace
}  // namespace velka::core
