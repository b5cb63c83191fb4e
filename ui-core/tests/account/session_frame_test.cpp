// The session pattern of the account commands, through the real table against HTTPS test
// backends: token or silent sign-in, one re-login and retry on 401, the clean-up only when the
// backend refused the stored login, the origin walk.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "account_backend.hpp"

namespace velka::core {
namespace {

using testing::error;
using testing::k401;
using testing::kBasePath;
using testing::SessionState;
using testing::signed_in;

// Two different logins on purpose: one is stored for silent sign-in, the other is the remembered
// one. If a clean-up erased or overwrote the wrong entry, comparing SessionState afterwards would
// show it.
const api::StoredLogin kLogin{"u@x", "pw"};
const api::StoredLogin kRemembered{"r@x", "rpw"};
const std::string kAuth = "POST /desktop/auth";
const std::string kTariffsGet = "GET /tariffs";
// The backend's form of one tariff. It differs from the answer in kRows, so passing the body
// through unchanged would fail the comparison.
const test::Reply kTariffs{
    .body = R"({"tariffs":[{"id":3,"name":"M","cost":199,"period":1,"category":"vless"}]})"};
// The same tariff as the command returns it: cost 199 becomes 199.0 and period 1 becomes 1.0,
// category is dropped, and the absent descr, kind and is_trial come out as null, null and false.
// The comparison is on text, so key order counts too.
const std::string kRows =
    R"([{"id":3,"name":"M","descr":null,"cost":199.0,"period":1.0,"kind":null,"is_trial":false}])";
// The line that goes with the clean-up. Rows that keep the stored login expect no such line, which
// tells a refused login from a mere outage.
const std::string kExpired = "session expired (reauth failed)";

// The "Authorization" header of every request, warm-ups left out.
std::vector<std::string> bearers(const test::TestBackend& backend) {
    // Keeps the order of arrival, so entry i belongs to request i of the row. A request sent
    // without the header gives an empty string, which is how the rows show that the sign-in itself
    // carries no token.
    std::vector<std::string> out;
    for (const auto& r : backend.requests()) {
        if (r.path != "/warm") out.push_back(r.header("authorization"));
    }
    return out;
}

// Adds nothing to the shared fixture; the name only groups these tests.
class SessionFrameTest : public testing::AccountBackendTest {};

// Each row sets a starting session, scripts the replies, runs get_tariffs once and then checks the
// answer, the traffic, the session left behind and the log. A row fails if the answer is right but
// the way to it is not.
TEST_F(SessionFrameTest, TokenReloginAndCleanUp) {
    struct Row {
        std::string_view what;
        SessionState before;
        // Replies to successive GETs: the first is for the original request, the second for the
        // retry. One entry means that no retry is expected.
        std::vector<test::Reply> tariffs;
        // Scripted even in rows that must not sign in. There it would succeed, so an unwanted
        // sign-in shows up as an extra request and a changed session.
        test::Reply login;
        CommandResult answer;
        std::vector<std::string> requests;
        std::vector<std::string> bearers;
        SessionState after;
        // Defaults to empty, so a row that leaves it out still asserts that nothing was logged.
        std::vector<std::string> log{};
    };
    // The fields are, in order, the token in the slot, the stored token, the stored login and the
    // remembered login.
    const SessionState signed_in_old{"old", "old", kLogin, kRemembered};
    const SessionState renewed{"new", "new", kLogin, kRemembered};
    // The clean-up empties the slot, the stored token and the stored login, but leaves the
    // remembered login in place.
    const SessionState expired{std::nullopt, std::nullopt, std::nullopt, kRemembered};
    // Trace of a renewal: GET with "Bearer old" gets 401, the sign-in goes out without a token and
    // returns "new", and the GET is repeated with "Bearer new". A second 401 is then the final
    // answer, with the new session kept. When the sign-in is refused with 400 or 401 the session
    // is cleaned up; a 503 there is reported as its own error and the stored entries stay. If the
    // slot was empty from the start, a refused sign-in cleans up nothing.
    const Row rows[] = {
        {"slot empty, login stored",
         {std::nullopt, std::nullopt, kLogin, std::nullopt},
         {kTariffs},
         signed_in("new"),
         kRows,
         {kAuth, kTariffsGet},
         {"", "Bearer new"},
         {"new", "new", kLogin, std::nullopt}},
        {"slot empty, nothing stored",
         {},
         {kTariffs},
         signed_in("new"),
         error("not_authenticated"),
         {},
         {},
         {}},
        {"slot empty, stored password refused",
         {std::nullopt, std::nullopt, kLogin, std::nullopt},
         {kTariffs},
         k401,
         error("Неверный логин или пароль."),
         {kAuth},
         {""},
         {std::nullopt, std::nullopt, kLogin, std::nullopt}},
        {"401, re-login succeeds",
         signed_in_old,
         {k401, kTariffs},
         signed_in("new"),
         kRows,
         {kTariffsGet, kAuth, kTariffsGet},
         {"Bearer old", "", "Bearer new"},
         renewed},
        {"401, re-login succeeds, 401 again",
         signed_in_old,
         {k401, k401},
         signed_in("new"),
         error("Неверный логин или пароль."),
         {kTariffsGet, kAuth, kTariffsGet},
         {"Bearer old", "", "Bearer new"},
         renewed},
        {"401, re-login refused",
         signed_in_old,
         {k401},
         k401,
         error("session_expired"),
         {kTariffsGet, kAuth},
         {"Bearer old", ""},
         expired,
         {kExpired}},
        {"401, re-login refused as a bad request",
         signed_in_old,
         {k401},
         {.status = 400, .body = R"({"error":"bad_login","hint":"h"})"},
         error("session_expired"),
         {kTariffsGet, kAuth},
         {"Bearer old", ""},
         expired,
         {kExpired}},
        {"401 on a sign-in link's session (no login stored)",
         {"old", "old", std::nullopt, kRemembered},
         {k401},
         signed_in("new"),
         error("session_expired"),
         {kTariffsGet},
         {"Bearer old"},
         expired,
         {kExpired}},
        // The slot was emptied for the re-login; the stored token and login stay for the next try.
        {"401, re-login answered 503",
         signed_in_old,
         {k401},
         {.status = 503, .body = R"({"error":"down"})"},
         error("Ошибка: down"),
         {kTariffsGet, kAuth},
         {"Bearer old", ""},
         {std::nullopt, "old", kLogin, kRemembered}},
        {"429",
         signed_in_old,
         {{.status = 429, .body = R"({"error":"slow","hint":"h"})"}},
         signed_in("new"),
         error("Слишком много попыток. Подождите немного."),
         {kTariffsGet},
         {"Bearer old"},
         signed_in_old},
        {"503 with an error code",
         signed_in_old,
         {{.status = 503, .body = R"({"error":"x"})"}},
         signed_in("new"),
         error("Ошибка: x"),
         {kTariffsGet},
         {"Bearer old"},
         signed_in_old},
        {"error body not JSON, no hint",
         signed_in_old,
         {{.status = 502, .body = "<html>bad gateway</html>", .content_type = "text/html"}},
         signed_in("new"),
         error("Ошибка: "),
         {kTariffsGet},
         {"Bearer old"},
         signed_in_old},
        {"the country code wins over a hint",
         signed_in_old,
         {{.status = 400, .body = R"({"error":"wg_pool_unknown","hint":"h"})"}},
         signed_in("new"),
         error("Эта страна сейчас недоступна — выберите другую."),
         {kTariffsGet},
         {"Bearer old"},
         signed_in_old},
    };
    for (const Row& row : rows) {
        // A new backend and a new app for each row, because the checks below compare the whole
        // list of requests and the whole session. Anything carried over from the row before would
        // break them.
        builtin_ = start_backend();
        auto app = make_app();
        set_session(*app, row.before);
        // A sequence rather than a fixed reply, since the same path has to answer 401 first and
        // something else on the retry.
        builtin_->on_sequence("GET", kBasePath + "/tariffs", row.tariffs);
        builtin_->on("POST", kBasePath + "/desktop/auth", row.login);

        EXPECT_EQ(invoke(*app, "get_tariffs"), row.answer) << row.what;
        // The full list is compared, so this also proves that there is at most one re-login and
        // one retry.
        EXPECT_EQ(sent(*builtin_), row.requests) << row.what;
        EXPECT_EQ(bearers(*builtin_), row.bearers) << row.what;
        // Read after the command has returned, when renewal or clean-up is done. The slot and the
        // stored token are compared separately, as they can differ after a failed re-login.
        EXPECT_EQ(session_of(*app), row.after) << row.what;
        EXPECT_EQ(log_lines(), row.log) << row.what;
    }
}

// A re-login that cannot reach the backend keeps the user signed in.
TEST_F(SessionFrameTest, ReloginTimedOutKeepsTheSession) {
    // A short time limit, so that the hanging sign-in below fails soon instead of holding up the
    // test.
    auto app = make_app(std::chrono::milliseconds(1000));
    set_session(*app, {"old", "old", kLogin, std::nullopt});
    builtin_->on("GET", kBasePath + "/tariffs", k401);
    // The sign-in request arrives but gets no reply. The client therefore can't know whether the
    // login is still valid, unlike with a 401.
    builtin_->on("POST", kBasePath + "/desktop/auth", test::Reply{.hang = true});
    warm_up(*app->state);
    EXPECT_EQ(invoke(*app, "get_tariffs"),
              CommandResult(std::unexpected("Нет связи с сервером. Проверьте интернет.")));
    EXPECT_EQ(sent(*builtin_), (std::vector<std::string>{kTariffsGet, kAuth}));
    // The slot was emptied before the re-login and stays empty, while the stored token and login
    // survive. A later command can sign in silently from them.
    EXPECT_EQ(session_of(*app), (SessionState{std::nullopt, "old", kLogin, std::nullopt}));
    EXPECT_EQ(log_lines(), std::vector<std::string>{});
}

// The trial's body is {} on the first request and on the retry after a re-login.
TEST_F(SessionFrameTest, RetryRepeatsPathAndBody) {
    auto app = make_app();
    set_session(*app, {"old", "old", kLogin, std::nullopt});
    // The retry's reply carries a hint that the command's answer leaves out, and lacks the error
    // that the answer shows as null.
    builtin_->on_sequence("POST", kBasePath + "/trial/start",
                          {k401, {.body = R"({"state":"active","hint":"h"})"}});
    builtin_->on("POST", kBasePath + "/desktop/auth", signed_in("new"));
    // The space in "a b" must be sent as %20. Expecting the same target twice shows that the retry
    // keeps the query, not just the path.
    EXPECT_EQ(invoke(*app, "start_trial", R"({"prefer":"a b"})"),
              CommandResult(R"({"state":"active","error":null})"));
    EXPECT_EQ(sent(*builtin_), (std::vector<std::string>{"POST /trial/start?prefer=a%20b", kAuth,
                                                         "POST /trial/start?prefer=a%20b"}));
    const auto requests = builtin_->requests();
    // Stops the test here if the count is wrong, since the lines below index into the list. Entry
    // 1 is the sign-in, entries 0 and 2 are the two attempts.
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].body, "{}");
    EXPECT_EQ(requests[2].body, "{}");
    EXPECT_EQ(requests[2].header("authorization"), "Bearer new");
}

// The first origin refuses connections: the second answers, is logged once and is tried first
// from then on.
TEST_F(SessionFrameTest, RefusedOriginMovesOn) {
    auto app = make_app();
    set_session(*app, {"t", "t", std::nullopt, std::nullopt});
    // Makes host B the preferred origin, so the walk has to begin at the one that is about to go
    // away.
    app->state->api.resolver->mark_good(api::testing::origin_of(api::testing::kHostB));
    other_.reset();  // nothing listens there any more
    builtin_->on("GET", kBasePath + "/tariffs", kTariffs);
    EXPECT_EQ(invoke(*app, "get_tariffs"), CommandResult(kRows));
    // The second call is what tests the memory of the walk: with A now preferred, it must succeed
    // without adding another line to the log.
    EXPECT_EQ(invoke(*app, "get_tariffs"), CommandResult(kRows));
    EXPECT_EQ(sent(*builtin_), (std::vector<std::string>{kTariffsGet, kTariffsGet}));
    // One line for two calls: the switch is logged, not each use of the origin.
    EXPECT_EQ(log_lines(), std::vector<std::string>{"backend: using " +
                                                    api::testing::origin_of(api::testing::kHostA)});
}

// The first origin accepts and never answers: a GET moves on, a POST stops there.
TEST_F(SessionFrameTest, SilentOriginMovesOnForGetOnly) {
    auto app = make_app(std::chrono::milliseconds(1000));
    set_session(*app, {"t", "t", std::nullopt, std::nullopt});
    // Both paths hang on the preferred origin and both would succeed on the other one, so the
    // difference in outcome can only come from the method.
    other_->on("GET", kBasePath + "/tariffs", test::Reply{.hang = true});
    other_->on("POST", kBasePath + "/trial/start", test::Reply{.hang = true});
    builtin_->on("GET", kBasePath + "/tariffs", kTariffs);
    builtin_->on("POST", kBasePath + "/trial/start", test::Reply{.body = R"({"state":"active"})"});

    // Needed again before the POST as well: the GET that moved on leaves the answering origin
    // preferred, and the POST would then never meet the silent one.
    try_other_first(*app->state);
    EXPECT_EQ(invoke(*app, "get_tariffs"), CommandResult(kRows));
    EXPECT_EQ(sent(*other_), std::vector<std::string>{kTariffsGet});

    try_other_first(*app->state);
    EXPECT_EQ(invoke(*app, "start_trial"),
              CommandResult(std::unexpected("Нет связи с сервером. Проверьте интернет.")));
    // The list still holds just the GET from the first half. Repeating a POST elsewhere could
    // start the trial twice if the silent origin had acted on it.
    EXPECT_EQ(sent(*builtin_), std::vector<std::string>{kTariffsGet})
        << "the POST never reaches the second origin";
}

// Arguments are checked before anything runs: no request, no log line.
TEST_F(SessionFrameTest, ArgumentErrors) {
    struct Row {
        std::string_view command;
        std::string_view args;
        std::string_view error;
    };
    // The cases are a missing key, a string for a boolean, an integer for a string (a required and
    // an optional argument) and null for a string. The texts are compared in full, so the way a
    // value is quoted in them is part of the contract.
    const Row rows[] = {
        {"login", R"({"login":"u","password":"p"})",
         "invalid args `remember` for command `login`: command login missing required key "
         "remember"},
        {"login", R"({"login":"u","password":"p","remember":"yes"})",
         "invalid args `remember` for command `login`: invalid type: string \"yes\", expected a "
         "boolean"},
        {"redeem_promo", R"({"code":5})",
         "invalid args `code` for command `redeem_promo`: invalid type: integer `5`, expected a "
         "string"},
        {"start_trial", R"({"prefer":3})",
         "invalid args `prefer` for command `start_trial`: invalid type: integer `3`, expected a "
         "string"},
        {"password_reset_request", R"({"email":null})",
         "invalid args `email` for command `password_reset_request`: invalid type: null, "
         "expected a string"},
    };
    // One app serves all rows, because a rejected call must leave nothing behind; the checks after
    // the loop cover them together.
    auto app = make_app();
    // Signed in with a stored login, so a lack of session can't be the reason why no request goes
    // out.
    set_session(*app, {"t", "t", kLogin, std::nullopt});
    for (const Row& row : rows) {
        EXPECT_EQ(invoke(*app, row.command, row.args), error(std::string(row.error)));
    }
    EXPECT_EQ(sent(*builtin_), std::vector<std::string>{});
    EXPECT_EQ(log_lines(), std::vector<std::string>{});
}

}  // namespace
}  // namespace velka::core
