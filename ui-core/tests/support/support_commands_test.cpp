// The support chat, notification and version commands through the real table, against HTTPS test
// backends on loopback.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "backend_app.hpp"
#include "support_calls.hpp"
#include "velka/api/client.hpp"
#include "velka/core/account/credentials.hpp"

namespace velka::core {
namespace {

using testing::kBasePath;
using testing::log_lines;
using testing::run_command;

// Written the way sent() lists requests: method and path, without the base path.
const std::string kMine = "GET /feedback/mine";
const std::string kLogin = "POST /desktop/auth";
const std::string kMineBody =
    R"({"hasUnread":true,"items":[{"id":9,"message":"m","reply":"r","createdAt":"c"}]})";
// What the page gets for kMineBody: keys change from camelCase to snake_case, and replied_at,
// absent in the backend's body, appears as null.
const std::string kMineReply =
    R"({"has_unread":true,"items":[{"id":9,"message":"m","reply":"r","replied_at":null,)"
    R"("created_at":"c"}]})";

test::Reply json_reply(std::string body, int status = 200) {
    return {.status = status, .body = std::move(body)};
}

// A successful login reply. The token is pasted in unescaped, so it must not hold quotes or
// backslashes.
test::Reply signed_in(const std::string& token) {
    return json_reply(R"({"deviceId":"d","token":")" + token + R"(","expiresInSec":3600})");
}

class SupportCommandsTest : public testing::BackendAppTest {
  protected:
    void SetUp() override {
        BackendAppTest::SetUp();
        app_ = make_app();
    }
    CommandResult run(std::string_view name, std::string_view args = "{}") {
        return run_command(*app_, name, args);
    }
    // Fills the token in memory only. No login is stored, so tests that use it have no credentials
    // for a renewal.
    void sign_in() { app_->state->session_token_slot.set("T"); }
    std::unique_ptr<testing::TestApp> app_;
};

// Every command of the area that needs a login runs this one call; it is shown on feedback_mine.
TEST_F(SupportCommandsTest, AuthorizedCall) {
    // One row is a starting state, the backend's replies, and then everything the call may change:
    // the answer, the requests in order, the stored token, the token in memory and the stored
    // login.
    struct Row {
        std::string_view what;
        bool token;
        bool login;
        // Replies to feedback_mine in order. When the requests outnumber them the last one
        // repeats: "renewed, refused again" lists a single 401 for two requests.
        std::vector<test::Reply> mine;
        std::optional<test::Reply> relogin;  // none: the re-login's connection breaks
        CommandResult expected;
        std::vector<std::string> requests;
        // Afterwards: "device-jwt", the token in memory, the stored login.
        std::optional<std::string> jwt;
        std::optional<std::string> slot;
        bool login_kept;
        bool expired_line = false;
    };
    const test::Reply k401 = json_reply(R"({"error":"unauthorized"})", 401);
    // A 401 leads to at most one re-login and one repeat. A refused re-login proves the login
    // invalid, so both tokens and the login are dropped and the expiry is logged. A broken
    // connection proves nothing, so only the token in memory goes, and the stored token and login
    // stay for a later try.
    const Row rows[] = {
        {"accepted",
         true,
         true,
         {json_reply(kMineBody)},
         signed_in("new"),
         kMineReply,
         {kMine},
         "old",
         "old",
         true},
        {"renewed",
         true,
         true,
         {k401, json_reply(kMineBody)},
         signed_in("new"),
         kMineReply,
         {kMine, kLogin, kMine},
         "new",
         "new",
         true},
        {"renewed, refused again",
         true,
         true,
         {k401},
         signed_in("new"),
         std::unexpected("Неверный логин или пароль."),
         {kMine, kLogin, kMine},
         "new",
         "new",
         true},
        {"re-login refused",
         true,
         true,
         {k401},
         json_reply("", 401),
         std::unexpected(testing::session_expired_error()),
         {kMine, kLogin},
         std::nullopt,
         std::nullopt,
         false,
         true},
        {"re-login without network",
         true,
         true,
         {k401},
         std::nullopt,
         std::unexpected("Нет связи с сервером. Проверьте интернет."),
         {kMine, kLogin},
         "old",
         std::nullopt,
         true},
        {"nobody",
         false,
         false,
         {json_reply(kMineBody)},
         signed_in("new"),
         std::unexpected(testing::not_authenticated_error()),
         {},
         std::nullopt,
         std::nullopt,
         false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // Each row needs an app that starts without a token or login: "nobody" expects none of
        // them right after a row that keeps both the stored token and the login.
        auto app = make_app();
        if (row.token) {
            app->state->session_token_slot.set("old");
            ASSERT_TRUE(save_device_token(*app->credentials, "old"));
        }
        if (row.login) {
            ASSERT_TRUE(save_credentials(*app->credentials, "u@x", "pw"));
        }
        // Stored apart from the login used for re-login. It has to survive in each row, even the
        // one where the login itself is deleted.
        ASSERT_TRUE(save_remembered_login(*app->credentials, "u@x", "pw"));
        builtin_->on_sequence("GET", kBasePath + "/feedback/mine", row.mine);
        // A length announced and never sent: the connection closes under the re-login.
        builtin_->on("POST", kBasePath + "/desktop/auth",
                     row.relogin.value_or(test::Reply{.chunks = {"{"}, .content_length = 64}));
        // The backend records across all rows, so the requests of this row are those from this
        // index on.
        const auto from = builtin_->requests().size();

        EXPECT_EQ(run_command(*app, "feedback_mine"), row.expected);
        EXPECT_EQ(sent(*builtin_, from), row.requests);
        EXPECT_EQ(load_device_token(*app->credentials), row.jwt);
        EXPECT_EQ(app->state->session_token_slot.get(), row.slot);
        // Compared by presence alone: it tells whether the failed renewal deleted the login.
        EXPECT_EQ(load_credentials(*app->credentials).has_value(), row.login_kept);
        EXPECT_TRUE(load_remembered_login(*app->credentials).has_value());
        EXPECT_EQ(log_lines(app_log(), "session expired (reauth failed)").size(),
                  row.expired_line ? 1u : 0u);
    }
}

// An empty object is a valid answer: the missing fields become false and an empty list. The seen
// command has no result of its own and answers null.
TEST_F(SupportCommandsTest, FeedbackSeenAndMineWithNothing) {
    sign_in();
    builtin_->on("POST", kBasePath + "/feedback/mine/seen", json_reply("{}"));
    builtin_->on("GET", kBasePath + "/feedback/mine", json_reply("{}"));
    EXPECT_EQ(run("feedback_seen"), "null");
    EXPECT_EQ(run("feedback_mine"), R"({"has_unread":false,"items":[]})");
    EXPECT_EQ(sent(*builtin_), (std::vector<std::string>{"POST /feedback/mine/seen", kMine}));
}

TEST_F(SupportCommandsTest, SupportTicket) {
    sign_in();
    struct Row {
        std::string body;
        std::string expected;
    };
    // The page receives only status and rating; the ticket ids are dropped and a missing rating
    // becomes null.
    const Row rows[] = {
        {"{}", "null"},
        {R"({"ticket":null})", "null"},
        {R"({"ticket":{"internal_ticket_id":4,"external_ticket_id":"x","status":"closed"}})",
         R"({"status":"closed","rating":null})"},
        {R"({"ticket":{"internal_ticket_id":4,"status":"resolved","rating":5}})",
         R"({"status":"resolved","rating":5})"},
    };
    for (const Row& row : rows) {
        builtin_->on("GET", kBasePath + "/support/ticket", json_reply(row.body));
        EXPECT_EQ(run("support_ticket"), row.expected) << row.body;
    }
    // Without internal_ticket_id the reply does not decode, so the user gets an error even though
    // the page never sees that id.
    builtin_->on("GET", kBasePath + "/support/ticket", json_reply(R"({"ticket":{"status":"x"}})"));
    EXPECT_EQ(run("support_ticket"), std::unexpected("Неожиданный ответ сервера."));
}

TEST_F(SupportCommandsTest, SupportRatePassesWholeNumbersThrough) {
    sign_in();
    builtin_->on("POST", kBasePath + "/support/rate", json_reply("{}"));
    // The client checks the type but not the range: 0 and -3 are sent as they are, and judging
    // them is left to the backend.
    for (const char* rating : {"0", "-3", "5"}) {
        const auto from = builtin_->requests().size();
        EXPECT_EQ(run("support_rate", fmt::format(R"({{"rating":{}}})", rating)), "null");
        const auto requests = builtin_->requests();
        ASSERT_EQ(requests.size(), from + 1);
        EXPECT_EQ(requests.back().body, fmt::format(R"({{"rating":{}}})", rating));
    }
    const auto before = builtin_->request_count();
    // A fraction, a string and a missing value are all turned away while the arguments are read,
    // so the request count checked after the loop has not moved.
    for (const char* args : {R"({"rating":4.5})", R"({"rating":"5"})", "{}"}) {
        const auto reply = run("support_rate", args);
        ASSERT_FALSE(reply.has_value()) << args;
        EXPECT_TRUE(
            reply.error().message.starts_with("invalid args `rating` for command `support_rate`"))
            << reply.error();
    }
    EXPECT_EQ(builtin_->request_count(), before);
}

TEST_F(SupportCommandsTest, SupportMessagesKeepOrderAndDropIdentity) {
    sign_in();
    // The ids and user_name must not reach the page. A missing role, message or time becomes an
    // empty string rather than an error, and the order of the reply is kept.
    builtin_->on(
        "GET", kBasePath + "/support/messages",
        json_reply(R"({"messages":[)"
                   R"({"id":1,"role":"user","message":"hi","user_name":"U","created_at":"t1"},)"
                   R"({"id":2,"message":"no role"},)"
                   R"({"id":3,"role":"operator"}]})"));
    EXPECT_EQ(run("support_messages"), R"([{"role":"user","message":"hi","created_at":"t1"},)"
                                       R"({"role":"","message":"no role","created_at":""},)"
                                       R"({"role":"operator","message":"","created_at":""}])");
    builtin_->on("GET", kBasePath + "/support/messages", json_reply("{}"));
    EXPECT_EQ(run("support_messages"), "[]");
}

TEST_F(SupportCommandsTest, SupportSendWithoutLogs) {
    sign_in();
    builtin_->on("GET", kBasePath + "/support/ticket", json_reply(R"({"ticket":null})"));
    builtin_->on("POST", kBasePath + "/support/upsert", json_reply("{}"));
    // The open ticket is asked for first and the message posted after it; with no ticket and no
    // logs these two requests are all, and the answer is 0.
    EXPECT_EQ(run("support_send", R"({"message":"help","attachLogs":false})"), "0");
    EXPECT_EQ(sent(*builtin_),
              (std::vector<std::string>{"GET /support/ticket", "POST /support/upsert"}));
    // With neither a token nor a stored login the message is refused with an error, unlike
    // send_feedback, which queues its report in that state.
    app_->state->session_token_slot.set(std::nullopt);
    EXPECT_EQ(run("support_send", R"({"message":"help","attachLogs":false})"),
              std::unexpected(testing::not_authenticated_error()));
}

TEST_F(SupportCommandsTest, Notifications) {
    sign_in();
    builtin_->on("GET", kBasePath + "/notifications", json_reply("{}"));
    EXPECT_EQ(run("notifications", R"({"since":0})"),
              R"({"items":[],"last_id":0,"last_read_id":0})");
    // A negative since is passed on unchanged, as the recorded query below shows.
    EXPECT_EQ(run("notifications", R"({"since":-5})"),
              R"({"items":[],"last_id":0,"last_read_id":0})");
    EXPECT_EQ(sent(*builtin_), (std::vector<std::string>{"GET /notifications?since=0",
                                                         "GET /notifications?since=-5"}));

    // The backend's type becomes kind for the page. Entry 4 has nothing but an id, and its other
    // fields come out as empty strings.
    builtin_->on("GET", kBasePath + "/notifications",
                 json_reply(R"({"notifications":[{"id":3,"type":"promo","title":"t","body":"b",)"
                            R"("createdAt":"c"},{"id":4}],"lastId":4,"lastReadId":2})"));
    EXPECT_EQ(run("notifications", R"({"since":2})"),
              R"({"items":[{"id":3,"kind":"promo","title":"t","body":"b","created_at":"c"},)"
              R"({"id":4,"kind":"","title":"","body":"","created_at":""}],"last_id":4,)"
              R"("last_read_id":2})");

    // The id is the one field without a default: an entry lacking it makes the whole reply an
    // error instead of being skipped.
    builtin_->on("GET", kBasePath + "/notifications",
                 json_reply(R"({"notifications":[{"title":"no id"}]})"));
    EXPECT_EQ(run("notifications", R"({"since":0})"),
              std::unexpected("Неожиданный ответ сервера."));

    builtin_->on("POST", kBasePath + "/notifications/read", json_reply("{}"));
    EXPECT_EQ(run("notifications_read", R"({"upTo":-7})"), "null");
    EXPECT_EQ(builtin_->requests().back().body, R"({"upTo":-7})");
    // A fraction is no valid since, so the command answers with an error.
    EXPECT_FALSE(run("notifications", R"({"since":1.5})").has_value());
}

TEST_F(SupportCommandsTest, CheckUpdateAnswers) {
    struct Row {
        test::Reply reply;
        CommandResult expected;
    };
    // Missing fields get defaults and unknown ones such as extra are ignored; apkUrl becomes url.
    // In the error rows the backend's hint is shown in preference to its error text, and a 401
    // with an empty body gets the fixed login message.
    const Row rows[] = {
        {json_reply("{}"),
         R"({"version_code":0,"version":"","url":"","changelog":null,"required":false})"},
        {json_reply(R"({"versionCode":31,"version":"3.1","apkUrl":"https://x/a.apk",)"
                    R"("changelog":"fixes","required":true,"extra":1})"),
         R"({"version_code":31,"version":"3.1","url":"https://x/a.apk","changelog":"fixes",)"
         R"("required":true})"},
        {json_reply("<html>", 200), std::unexpected("Неожиданный ответ сервера.")},
        {json_reply(R"({"error":"down","hint":"Сервер на обслуживании"})", 503),
         std::unexpected("Сервер на обслуживании")},
        {json_reply("", 401), std::unexpected("Неверный логин или пароль.")},
    };
    // A token is set on purpose: the check for a missing authorization header would prove little
    // if there were no token to send.
    sign_in();
    for (const Row& row : rows) {
        builtin_->on("GET", kBasePath + "/version", row.reply);
        EXPECT_EQ(run("check_update"), row.expected) << row.reply.body;
        const auto last = builtin_->requests().back();
        EXPECT_EQ(last.target, kBasePath + "/version");
        EXPECT_FALSE(last.has_header("authorization"));  // a public record
    }
}

TEST_F(SupportCommandsTest, CheckUpdateWalksTheOrigins) {
    // An answer of any status ends the walk: the built-in origin is not asked after a 500.
    try_other_first(*app_->state);
    // The 500 counts as an answer, so its error reaches the user and the built-in origin, which
    // would have succeeded, records no request.
    other_->on("GET", kBasePath + "/version", json_reply(R"({"error":"oops"})", 500));
    builtin_->on("GET", kBasePath + "/version", json_reply("{}"));
    EXPECT_EQ(run("check_update"), std::unexpected("Ошибка: oops"));
    EXPECT_EQ(sent(*builtin_), std::vector<std::string>{});

    // A refused origin is passed over; the one that answered is tried first from then on.
    other_.reset();
    EXPECT_EQ(run("check_update"),
              R"({"version_code":0,"version":"","url":"","changelog":null,"required":false})");
    EXPECT_EQ(sent(*builtin_), std::vector<std::string>{"GET /version"});
    const std::string builtin_origin = api::testing::origin_of(api::testing::kHostA);
    // The switch is logged once, when the built-in origin answers. The earlier 500 from the other
    // origin leaves no such line.
    EXPECT_EQ(log_lines(app_log(), "backend: using "),
              std::vector<std::string>{"backend: using " + builtin_origin});
    EXPECT_EQ(api::client_candidates(app_->state->api).front(), builtin_origin);
}

}  // namespace
}  // namespace velka::core
