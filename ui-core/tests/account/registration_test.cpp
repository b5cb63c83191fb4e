/*
 * Registers an account against HTTPS test backends and checks three things after each run: the
 * answer, the exact requests sent, and what is left in the token slots and the credential store. A
 * run pairs first, reads the public settings, and then either asks for an e-mailed code or signs
 * up and logs in directly; a confirmation picks up from the pairing token left in the registration
 * slot. Each table row gets a new app and new backends from fresh(), scripted before the call,
 * because requests and slots are compared as totals. The tokens are numbered by age, so a stale
 * one shows up as a wrong value.
 */
#include "velka/core/account/registration.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "backend_app.hpp"
#include "velka/core/account/credentials.hpp"

namespace velka::core {
namespace {

using api::testing::kHostA;
using api::testing::origin_of;
using testing::kBasePath;

const std::string kEmail = "new@example.com";
// The quote makes JSON escaping visible: the request bodies must carry it as pa\"ss 1, while the
// credential store must give back the plain text.
const std::string kPassword = "pa\"ss 1";
const std::string kNoLink = "Нет связи с сервером. Проверьте интернет.";

// The token differs from the "pair-0" that fresh() puts in the slot, so the slot's value tells
// whether this run's pairing got through.
const test::Reply kPaired{.body = R"({"code":"123456","tvJwt":"pair-1"})"};
const test::Reply kNoCode{.body = R"({"requireEmailConfirmation":false})"};
const test::Reply kWithCode{.body = R"({"requireEmailConfirmation":true})"};
const test::Reply kAccepted{.body = ""};
// The token differs from the "session-1" of the earlier session, so a slot or store that was not
// updated is told from one that was.
const test::Reply kSignedIn{.body = R"({"deviceId":"d","token":"session-2","expiresInSec":3600})"};

// These labels have the form that sent() returns: method, space, and the path without kBasePath.
const std::string kInit = "POST /tv/pair/init";
const std::string kBranding = "GET /branding-public";
const std::string kCodeRequest = "POST /account/sign-up/request";
const std::string kSignUp = "POST /account/sign-up";
const std::string kLogin = "POST /desktop/auth";
const std::string kConfirm = "POST /account/sign-up/confirm";

// What each endpoint answers in one run.
struct Script {
    // The defaults describe a run that succeeds without a code. A table row therefore names only
    // the replies that differ, as in {.branding = kWithCode}.
    test::Reply init = kPaired;
    test::Reply branding = kNoCode;
    test::Reply code_request = kAccepted;
    test::Reply sign_up = kAccepted;
    test::Reply login = kSignedIn;
};

// Must run after fresh(), which replaces the backends. The confirm endpoint is left out because
// register_account does not call it in these tests; Confirmation registers it by itself.
void play(test::TestBackend& backend, const Script& s) {
    backend.on("POST", kBasePath + "/tv/pair/init", s.init);
    backend.on("GET", kBasePath + "/branding-public", s.branding);
    backend.on("POST", kBasePath + "/account/sign-up/request", s.code_request);
    backend.on("POST", kBasePath + "/account/sign-up", s.sign_up);
    backend.on("POST", kBasePath + "/desktop/auth", s.login);
}

// What a run left behind.
struct After {
    // Empty means the slot holds no token, which is a different result from keeping the earlier
    // "pair-0".
    std::optional<std::string> registration_slot;
    std::optional<std::string> session_slot;
    // "device-jwt" and "credentials" hold the new session; else they are as before the run.
    bool signed_in = false;
};

class RegistrationTest : public testing::BackendAppTest {
  protected:
    // A fresh app and backends, signed in as before a registration and holding the pairing token
    // of an earlier one, which a run must leave alone until it pairs anew.
    std::unique_ptr<testing::TestApp> fresh(
        std::chrono::milliseconds request_timeout = std::chrono::seconds(5)) {
        builtin_ = start_backend();
        other_ = start_backend();
        auto app = make_app(request_timeout);
        // The earlier session is put both in the slot in memory and in the credential store, since
        // a run may change one and leave the other. No login is stored, so finding one afterwards
        // means the run saved it.
        app->state->session_token_slot.set("session-1");
        EXPECT_TRUE(save_device_token(*app->credentials, "session-1"));
        app->state->registration_token_slot.set("pair-0");
        return app;
    }

    // Folds success and failure into one string so that a table needs a single column: "done",
    // "registered" or "code" on success, otherwise the message meant for the user.
    static std::string answer(const std::expected<Registration, std::string>& got) {
        return got ? std::string(registration_word(*got)) : got.error();
    }

    // Checks memory and store separately because they can differ. When the account is created but
    // the sign-in is refused, the session slot is empty while the store still holds "session-1"
    // and no login, which is why signed_in is a field of its own and not derived from
    // session_slot.
    static void expect_after(testing::TestApp& app, const After& after, std::string_view what) {
        EXPECT_EQ(app.state->registration_token_slot.get(), after.registration_slot) << what;
        EXPECT_EQ(app.state->session_token_slot.get(), after.session_slot) << what;
        EXPECT_EQ(load_device_token(*app.credentials), after.signed_in ? "session-2" : "session-1")
            << what;
        const auto login = load_credentials(*app.credentials);
        EXPECT_EQ(login, after.signed_in ? std::optional(api::StoredLogin{kEmail, kPassword})
                                         : std::nullopt)
            << what;
    }
};

TEST_F(RegistrationTest, OutcomesRequestsAndSlots) {
    // The three usual end states. A run that fails before pairing changes nothing, one that stops
    // after pairing keeps the new pairing token for a later step, and one that finishes clears
    // that token and replaces the session.
    const After unchanged{"pair-0", "session-1", false};
    const After waiting{"pair-1", "session-1", false};
    const After done{std::nullopt, "session-2", true};
    const std::vector<std::string> direct{kInit, kBranding, kSignUp, kLogin};
    struct Row {
        std::string_view what;
        Script script;
        std::optional<std::int64_t> referrer;
        std::vector<std::string> requests;
        std::string answer;
        After after;
    };
    // The settings rows show that only a readable requireEmailConfirmation of true leads to the
    // code request: a missing flag, a 503, a 403 and a page that is not JSON all go on to the
    // direct sign-up. The referrers 0 and -4 are there because they must be sent as given, not
    // taken for "none". From the sign-up request on, a refusal ends the run with the new pairing
    // token kept.
    const Row rows[] = {
        {"a code is asked for",
         {.branding = kWithCode},
         5,
         {kInit, kBranding, kCodeRequest},
         "code",
         waiting},
        {"created and signed in", {}, 0, direct, "done", done},
        {"settings without the flag",
         {.branding = {.body = "{}"}},
         std::nullopt,
         direct,
         "done",
         done},
        {"settings unavailable",
         {.branding = {.status = 503, .body = "<html></html>"}},
         -4,
         direct,
         "done",
         done},
        {"settings refused",
         {.branding = {.status = 403, .body = R"({"error":"forbidden"})"}},
         std::nullopt,
         direct,
         "done",
         done},
        {"settings not JSON",
         {.branding = {.body = "<html></html>"}},
         std::nullopt,
         direct,
         "done",
         done},
        {"created, sign-in refused",
         {.login = {.status = 401, .body = ""}},
         std::nullopt,
         direct,
         "registered",
         {std::nullopt, std::nullopt, false}},
        {"pairing refused",
         {.init = {.status = 500, .body = R"({"error":"x"})"}},
         std::nullopt,
         {kInit},
         "Ошибка: x",
         unchanged},
        {"pairing without token",
         {.init = {.body = R"({"code":"123456"})"}},
         std::nullopt,
         {kInit},
         "Неожиданный ответ сервера.",
         unchanged},
        {"e-mail taken",
         {.sign_up = {.status = 409,
                      .body = R"({"error":"email_taken","hint":"Этот e-mail уже занят"})"}},
         std::nullopt,
         {kInit, kBranding, kSignUp},
         "Этот e-mail уже занят",
         waiting},
        {"sign-up refused with 401",
         {.sign_up = {.status = 401, .body = ""}},
         std::nullopt,
         {kInit, kBranding, kSignUp},
         "Неверный логин или пароль.",
         waiting},
        {"code request rate-limited",
         {.branding = kWithCode, .code_request = {.status = 429, .body = ""}},
         std::nullopt,
         {kInit, kBranding, kCodeRequest},
         "Слишком много попыток. Подождите немного.",
         waiting},
    };
    // Read once for the whole table: each run must send this same value, as tvDeviceId when
    // pairing and as deviceMaterial when signing in.
    const std::string device = device_material();
    for (const Row& row : rows) {
        auto app = fresh();
        play(*builtin_, row.script);
        const auto got = register_account(*app->state, kEmail, kPassword, row.referrer);
        EXPECT_EQ(answer(got), row.answer) << row.what;
        expect_after(*app, row.after, row.what);

        const auto requests = builtin_->requests();
        EXPECT_EQ(sent(*builtin_), row.requests) << row.what;
        for (const auto& r : requests) {
            // Cuts the common prefix so the comparisons below can use short paths; it relies on
            // each recorded path starting with kBasePath.
            const std::string path = r.path.substr(kBasePath.size());
            std::string body = r.body;
            if (path == "/tv/pair/init") {
                EXPECT_EQ(body, R"({"tvDeviceId":")" + device + R"("})") << row.what;
            } else if (path.starts_with("/account/")) {
                // The account requests must use the token this run has just received. "Bearer
                // pair-0" would mean the slot was read before pairing, and "Bearer session-1" that
                // the session slot was used.
                EXPECT_EQ(r.header("authorization"), "Bearer pair-1") << row.what;
                // The closing brace is left off so that the referrer can be appended. With a
                // referrer of -4 the sign-up body ends in ,"referrerId":-4} and with none it ends
                // right after the password.
                std::string expected =
                    R"({"acceptedPolicy":true,"acceptedTerms":true,"email":"new@example.com",)"
                    R"("password":"pa\"ss 1")";
                // A referrer is sent only with the sign-up that creates the account at once.
                if (row.referrer && path == "/account/sign-up") {
                    expected += R"(,"referrerId":)" + std::to_string(*row.referrer);
                }
                EXPECT_EQ(body, expected + "}") << row.what;
                // Skips the check after the chain, which demands that a request carry no
                // authorization. Pairing, the settings and the login do reach it.
                continue;
            } else if (path == "/desktop/auth") {
                EXPECT_EQ(body, R"({"deviceMaterial":")" + device +
                                    R"(","login":"new@example.com","password":"pa\"ss 1"})")
                    << row.what;
            }
            // The login must go out without a token although the session slot still held
            // "session-1" when the run began.
            EXPECT_FALSE(r.has_header("authorization")) << row.what << " " << path;
        }
        // The password and the tokens never reach the log.
        const std::string log = app_log();
        for (const std::string& secret :
             {kPassword, std::string("pair-1"), std::string("session-2")}) {
            EXPECT_EQ(log.find(secret), std::string::npos) << row.what;
        }
    }
}

// The first origin tried (`other_`) hangs on one request; the built-in one answers everything.
// Only the settings, a GET, move on to it; a POST that times out ends the run.
TEST_F(RegistrationTest, TimeOuts) {
    struct Row {
        std::string_view what;
        Script first;
        std::vector<std::string> first_requests;
        std::vector<std::string> second_requests;
        std::string answer;
        After after;
    };
    // One reply that never comes, placed on a different endpoint in each row.
    const test::Reply hang{.hang = true};
    // What is left depends on where the run stopped. If pairing hangs, "pair-0" stays; if the code
    // request or the sign-up hangs, the slot already holds "pair-1". In each of these cases the
    // old session is untouched and the second origin receives nothing.
    const Row rows[] = {
        {"settings time out",
         {.branding = hang},
         {kInit, kBranding},
         {kBranding, kSignUp, kLogin},
         "done",
         {std::nullopt, "session-2", true}},
        {"pairing times out", {.init = hang}, {kInit}, {}, kNoLink, {"pair-0", "session-1", false}},
        {"code request times out",
         {.branding = kWithCode, .code_request = hang},
         {kInit, kBranding, kCodeRequest},
         {},
         kNoLink,
         {"pair-1", "session-1", false}},
        {"sign-up times out",
         {.sign_up = hang},
         {kInit, kBranding, kSignUp},
         {},
         kNoLink,
         {"pair-1", "session-1", false}},
    };
    for (const Row& row : rows) {
        // A short limit in place of fresh()'s five seconds, because each row has to wait out one
        // hanging request.
        auto app = fresh(std::chrono::milliseconds(1000));
        play(*other_, row.first);
        // The second origin must not hang as well, so a hanging settings reply is replaced by
        // kNoCode there. Otherwise both origins give the same settings, and the choice between
        // code and direct sign-up does not depend on which one answered.
        play(*builtin_, {.branding = row.first.branding.hang ? kNoCode : row.first.branding});
        // Has to follow fresh(), since it changes the state of that app, and precede the call
        // whose order of origins it sets.
        try_other_first(*app->state);
        const auto got = register_account(*app->state, kEmail, kPassword, std::nullopt);
        EXPECT_EQ(answer(got), row.answer) << row.what;
        expect_after(*app, row.after, row.what);
        // In the first row the origins share the run: pairing and the unanswered settings request
        // are seen by other_, while the repeated settings request, the sign-up and the login are
        // seen by the built-in one. Pairing is not repeated after the move.
        EXPECT_EQ(sent(*other_), row.first_requests) << row.what;
        EXPECT_EQ(sent(*builtin_), row.second_requests) << row.what;
        // A switch is expected in the log exactly when the second origin received requests, so a
        // POST that timed out must not announce one either.
        const bool moved = !row.second_requests.empty();
        EXPECT_EQ(app_log().find("backend: using " + origin_of(kHostA)) != std::string::npos, moved)
            << row.what;
    }
}

// The confirmation of an e-mailed code carries the registration slot's pairing token, never the
// session's, and ends the registration as the direct sign-up does.
TEST_F(RegistrationTest, Confirmation) {
    struct Row {
        std::string_view what;
        std::optional<std::string> registration_slot;
        test::Reply confirm;
        test::Reply login;
        std::vector<std::string> requests;
        std::string answer;
        After after;
    };
    // A refused code keeps "pair-1" in the slot and the old session in place, and no login is
    // attempted. A refused login comes after the account has been confirmed, so there the pairing
    // token is gone and the answer is "registered", not an error.
    const Row rows[] = {
        {"confirmed and signed in",
         "pair-1",
         kAccepted,
         kSignedIn,
         {kConfirm, kLogin},
         "done",
         {std::nullopt, "session-2", true}},
        {"confirmed, sign-in refused",
         "pair-1",
         kAccepted,
         {.status = 401, .body = R"({"error":"unauthorized"})"},
         {kConfirm, kLogin},
         "registered",
         {std::nullopt, std::nullopt, false}},
        {"code refused",
         "pair-1",
         {.status = 401, .body = R"({"error":"unauthorized"})"},
         kSignedIn,
         {kConfirm},
         "Неверный логин или пароль.",
         {"pair-1", "session-1", false}},
        {"no registration waiting",
         std::nullopt,
         kAccepted,
         kSignedIn,
         {},
         "сессия истекла, начните заново",
         {std::nullopt, "session-1", false}},
    };
    for (const Row& row : rows) {
        auto app = fresh();
        // Replaces the "pair-0" set by fresh(). In the last row it empties the slot, and the call
        // must then fail without sending a request.
        app->state->registration_token_slot.set(row.registration_slot);
        builtin_->on("POST", kBasePath + "/account/sign-up/confirm", row.confirm);
        builtin_->on("POST", kBasePath + "/desktop/auth", row.login);
        // The code is passed with its dash and must arrive that way. The referrer belongs to this
        // step, since the code request in the earlier test goes out without it.
        const auto got = confirm_registration(*app->state, kEmail, "1111-2222", kPassword, 5);
        EXPECT_EQ(answer(got), row.answer) << row.what;
        expect_after(*app, row.after, row.what);
        EXPECT_EQ(sent(*builtin_), row.requests) << row.what;
        const auto requests = builtin_->requests();
        // The row without a waiting registration sends nothing, so requests[0] below would be out
        // of range.
        if (requests.empty()) continue;
        // The session slot holds "session-1" at this point, so this value shows which of the two
        // slots was read.
        EXPECT_EQ(requests[0].header("authorization"), "Bearer pair-1") << row.what;
        // An exact match, so it also shows that the password is not part of the confirmation. It
        // is used only by the login that follows.
        EXPECT_EQ(requests[0].body,
                  R"({"code":"1111-2222","email":")" + kEmail + R"(","referrerId":5})")
            << row.what;
        // The refused code stops after one request, so the login body is looked at only where a
        // login was sent.
        if (requests.size() > 1) {
            EXPECT_NE(requests[1].body.find(R"("password":"pa\"ss 1")"), std::string::npos)
                << row.what;
        }
    }
}

}  // namespace
}  // namespace velka::core
