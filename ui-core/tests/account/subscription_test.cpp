/*
 * Calls fetch_subscription directly on an app's state and checks it against a scripted HTTPS
 * backend. A table drives the authorized call through its branches: token in the slot, silent
 * sign-in, one renewal after 401, clean-up and plain errors. A separate test covers a re-login
 * that gets no answer. The session lives in two places, the in-memory slot and the credential
 * store, so both must be set before the call and both are read after it.
 */
#include "velka/core/account/subscription.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "backend_app.hpp"
#include "velka/core/account/credentials.hpp"

namespace velka::core {
namespace {

using testing::kBasePath;

// The target that the arguments "awg", -1 and true produce. The id -1 is sent as it is and not
// treated as absent.
const std::string kGet = "GET /subscription?prefer=awg&userServiceId=-1&fresh=1";
const std::string kLogin = "POST /desktop/auth";
// Refuses the token of a GET, which is what sets off the re-login. The same status as a reply to
// the sign-in means that the login was refused.
const test::Reply k401{.status = 401, .body = R"({"error":"unauthorized"})"};
// The category is not checked below; the state, the number of services and the id 7 are enough to
// show that the body was parsed.
const test::Reply kAccount{
    .body = R"({"state":"active","services":[{"userServiceId":7,"category":"wg"}]})"};

// The token is pasted into the JSON without escaping, so it must not contain quotes or
// backslashes.
test::Reply signed_in(const std::string& token) {
    return {.body = R"({"deviceId":"d","token":")" + token + R"(","expiresInSec":3600})"};
}

class SubscriptionTest : public testing::BackendAppTest {};

// The authorized call around GET /subscription, in the form that keeps the user signed in when
// the re-login cannot reach the backend.
TEST_F(SubscriptionTest, AuthorizedCall) {
    struct Row {
        std::string_view what;
        // One value fills both places, so a row can't begin with them different; they can only
        // come apart through the call.
        std::optional<std::string> token;  // in the slot and in "device-jwt"
        bool login_stored;
        // One reply for each expected GET, the second being for the retry.
        std::vector<test::Reply> subscription;
        test::Reply login;
        std::string expected;  // "ok" for the account
        std::vector<std::string> requests;
        // The sign-in is left out, so this list can be shorter than the list of requests.
        std::vector<std::string> bearers;  // of the GETs, in order
        // Afterwards.
        std::optional<std::string> slot;
        std::optional<std::string> device_jwt;
        bool login_kept;
        // Set only where the login was refused or there was none to renew with; elsewhere the line
        // must be absent.
        bool expired_line = false;
    };
    // After a 401, what the sign-in says decides the outcome. A token leads to one more GET, whose
    // result is final. A 400 or 401, or no stored login at all, ends the session with
    // "session_expired". A 502 is returned as an error and keeps the stored token and login. An
    // account body that can't be parsed is an error too, but doesn't touch the session.
    const Row rows[] = {
        {"no token, no stored login",
         std::nullopt,
         false,
         {kAccount},
         signed_in("new"),
         "not_authenticated",
         {},
         {},
         std::nullopt,
         std::nullopt,
         false},
        {"the slot's token",
         "old",
         true,
         {kAccount},
         signed_in("new"),
         "ok",
         {kGet},
         {"Bearer old"},
         "old",
         "old",
         true},
        {"silent sign-in first",
         std::nullopt,
         true,
         {kAccount},
         signed_in("new"),
         "ok",
         {kLogin, kGet},
         {"Bearer new"},
         "new",
         "new",
         true},
        {"renewed once, then refused again",
         "old",
         true,
         {k401, k401},
         signed_in("new"),
         "Неверный логин или пароль.",
         {kGet, kLogin, kGet},
         {"Bearer old", "Bearer new"},
         "new",
         "new",
         true},
        {"renewed once, then answered",
         "old",
         true,
         {k401, kAccount},
         signed_in("new"),
         "ok",
         {kGet, kLogin, kGet},
         {"Bearer old", "Bearer new"},
         "new",
         "new",
         true},
        {"re-login refused",
         "old",
         true,
         {k401},
         {.status = 401, .body = ""},
         "session_expired",
         {kGet, kLogin},
         {"Bearer old"},
         std::nullopt,
         std::nullopt,
         false,
         true},
        {"re-login refused as a bad request",
         "old",
         true,
         {k401},
         {.status = 400, .body = R"({"error":"bad_login"})"},
         "session_expired",
         {kGet, kLogin},
         {"Bearer old"},
         std::nullopt,
         std::nullopt,
         false,
         true},
        {"token of a sign-in link, no stored login",
         "old",
         false,
         {k401},
         signed_in("new"),
         "session_expired",
         {kGet},
         {"Bearer old"},
         std::nullopt,
         std::nullopt,
         false,
         true},
        // The slot was emptied for the re-login; the stored token and login sign in again later.
        {"re-login fails on the server's side",
         "old",
         true,
         {k401},
         {.status = 502, .body = "<html></html>"},
         "Ошибка: ",
         {kGet, kLogin},
         {"Bearer old"},
         std::nullopt,
         "old",
         true},
        {"error with a hint",
         "old",
         true,
         {{.status = 500, .body = R"({"error":"x","hint":"Попробуйте позже"})"}},
         signed_in("new"),
         "Попробуйте позже",
         {kGet},
         {"Bearer old"},
         "old",
         "old",
         true},
        {"not an account",
         "old",
         true,
         {{.body = "<html></html>"}},
         signed_in("new"),
         "Неожиданный ответ сервера.",
         {kGet},
         {"Bearer old"},
         "old",
         "old",
         true},
    };
    for (const Row& row : rows) {
        // Starting afresh matters for the log as well: rows that expect no expired line come after
        // rows that do.
        builtin_ = start_backend();
        auto app = make_app();
        AppState& state = *app->state;
        // Set even when the row has no token, which leaves the slot empty and makes the call try a
        // silent sign-in.
        state.session_token_slot.set(row.token);
        if (row.token) {
            // A failed save would make the later checks meaningless, so the test stops at once.
            ASSERT_TRUE(save_device_token(*app->credentials, *row.token));
        }
        if (row.login_stored) {
            ASSERT_TRUE(save_credentials(*app->credentials, "u@x", "pw"));
        }
        builtin_->on_sequence("GET", kBasePath + "/subscription", row.subscription);
        builtin_->on("POST", kBasePath + "/desktop/auth", row.login);

        // These arguments must agree with kGet, which spells out the resulting query.
        const auto got = fetch_subscription(state, "awg", -1, true);
        if (row.expected == "ok") {
            // Must hold before got is dereferenced below; on failure the message shows which error
            // came instead.
            ASSERT_TRUE(got.has_value()) << row.what << ": " << api::user_message(got.error());
            EXPECT_EQ(got->state, "active") << row.what;
            // Guards the access to the first service.
            ASSERT_EQ(got->services.size(), 1u) << row.what;
            EXPECT_EQ(got->services[0].user_service_id, 7) << row.what;
        } else {
            // If the call succeeds against expectation, the text is "ok", so the comparison fails
            // with a clear message instead of reading an error that isn't there.
            EXPECT_EQ(got ? "ok" : api::user_message(got.error()), row.expected) << row.what;
        }
        // Shows the order as well as the number, for example GET, sign-in, GET for a renewal.
        EXPECT_EQ(sent(*builtin_), row.requests) << row.what;
        std::vector<std::string> bearers;
        for (const auto& r : builtin_->requests()) {
            if (r.method == "GET") bearers.push_back(r.header("authorization"));
        }
        EXPECT_EQ(bearers, row.bearers) << row.what;

        // The slot and the stored token are checked one by one, since after a 502 from the sign-in
        // the slot is empty and the store still has "old".
        EXPECT_EQ(state.session_token_slot.get(), row.slot) << row.what;
        EXPECT_EQ(load_device_token(*app->credentials), row.device_jwt) << row.what;
        EXPECT_EQ(load_credentials(*app->credentials).has_value(), row.login_kept) << row.what;
        // Compares presence with the flag, so a line too many fails just like a missing one.
        EXPECT_EQ(app_log().find("session expired (reauth failed)") != std::string::npos,
                  row.expired_line)
            << row.what;
    }
}

// The re-login cannot reach the backend: its error is the answer and the user stays signed in.
TEST_F(SubscriptionTest, ReloginWithoutLinkKeepsTheSession) {
    // Limits the wait for the sign-in that hangs below to about a second.
    auto app = make_app(std::chrono::milliseconds(1000));
    AppState& state = *app->state;
    state.session_token_slot.set("old");
    ASSERT_TRUE(save_device_token(*app->credentials, "old"));
    ASSERT_TRUE(save_credentials(*app->credentials, "u@x", "pw"));
    builtin_->on("GET", kBasePath + "/subscription", k401);
    // The GET is refused at once, so the time-out can only come from the re-login.
    builtin_->on("POST", kBasePath + "/desktop/auth", test::Reply{.hang = true});
    warm_up(state);
    // With both options absent and the flag false, the request has no query at all, not one with
    // empty values.
    const auto got = fetch_subscription(state, std::nullopt, std::nullopt, false);
    EXPECT_EQ(got ? "ok" : api::user_message(got.error()),
              "Нет связи с сервером. Проверьте интернет.");
    EXPECT_EQ(sent(*builtin_),
              (std::vector<std::string>{"GET /subscription", "POST /desktop/auth"}));
    // A time-out says nothing about whether the login is valid, so both stored entries must
    // survive for a later sign-in.
    EXPECT_EQ(load_device_token(*app->credentials), "old");
    EXPECT_EQ(load_credentials(*app->credentials), (api::StoredLogin{"u@x", "pw"}));
    EXPECT_EQ(app_log().find("session expired"), std::string::npos);
}

}  // namespace
}  // namespace velka::core
