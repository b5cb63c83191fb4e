/*
 * Checks the single requests behind the support commands: which bytes and headers go out and how
 * replies are turned into results. The attempts take the token as an argument and do not renew it
 * themselves; api::call_authorized does that by calling the attempt again with another token. The
 * tests therefore call an attempt directly where its own request or result matters, and wrap it in
 * call_authorized only to check the repeat.
 */
#include "velka/core/support/request_attempts.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "backend_app.hpp"
#include "velka/api/session.hpp"
#include "velka/core/account/credentials.hpp"

namespace velka::core {
namespace {

using testing::kBasePath;

class RequestAttemptsTest : public testing::BackendAppTest {
  protected:
    void SetUp() override {
        BackendAppTest::SetUp();
        app_ = make_app();
    }

    const api::ApiClient& api() const { return app_->state->api; }

    std::unique_ptr<testing::TestApp> app_;
};

TEST_F(RequestAttemptsTest, FeedbackReportOfThisVersion) {
    builtin_->on("POST", kBasePath + "/feedback", test::Reply{.status = 204, .body = ""});
    // Left without its closing brace so that each row can append its own ending. The body is
    // compared as text, so key order counts, and appVersion has to follow the version being built.
    const std::string report =
        R"({"androidVer":"windows","appVersion":"0.2.32","deviceModel":"Windows 10",)"
        R"("message":"m","platform":"windows")";
    struct Row {
        std::optional<std::string_view> logs;
        std::string body;
    };
    // No logs and empty logs differ: nullopt leaves recentLogs out, while an empty string is sent
    // as "". The third row shows a line break going out escaped.
    const Row rows[] = {
        {std::nullopt, report + "}"},
        {"", report + R"(,"recentLogs":""})"},
        {"a\nb", report + R"(,"recentLogs":"a\nb"})"},
    };
    for (const Row& row : rows) {
        EXPECT_TRUE(feedback_attempt(api(), "T", "m", "Windows 10", row.logs));
        const auto sent = builtin_->requests().back();
        EXPECT_EQ(sent.target, kBasePath + "/feedback");
        EXPECT_EQ(sent.header("authorization"), "Bearer T");
        EXPECT_EQ(sent.body, row.body);
    }
}

// The second try, after a 401 and a re-login, is the same report with the new token.
TEST_F(RequestAttemptsTest, SecondTryCarriesTheNewToken) {
    AppState& state = *app_->state;
    state.session_token_slot.set("old");
    ASSERT_TRUE(save_credentials(*app_->credentials, "u@x", "pw"));
    // The first post is refused and the second accepted. Between them the stored login is
    // exchanged for "new" at /desktop/auth, which is why credentials are saved above.
    builtin_->on_sequence("POST", kBasePath + "/feedback",
                          {{.status = 401, .body = ""}, {.status = 200, .body = "{}"}});
    builtin_->on("POST", kBasePath + "/desktop/auth",
                 test::Reply{.body = R"({"deviceId":"d","token":"new","expiresInSec":1})"});

    // The lambda must use the token it is given. Capturing the old one would repeat the request
    // with the token that was just refused.
    auto sent = api::call_authorized(state.api, state.session, [&](const std::string& token) {
        return feedback_attempt(state.api, token, "m", "Windows Desktop", "logs");
    });
    ASSERT_TRUE(sent) << api::user_message(sent.error());
    std::vector<test::RecordedRequest> reports;
    // The recorded requests also include the login, so they are filtered by path before being
    // counted.
    for (const auto& r : builtin_->requests()) {
        if (r.path == kBasePath + "/feedback") reports.push_back(r);
    }
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0].header("authorization"), "Bearer old");
    EXPECT_EQ(reports[1].header("authorization"), "Bearer new");
    EXPECT_EQ(reports[0].body, reports[1].body);
}

// The result has two layers: an error when the request or the decoding failed, and inside a
// success an optional that is empty when there is no ticket. An absent key and a null both count
// as no ticket.
TEST_F(RequestAttemptsTest, SupportTicketOrNone) {
    struct Row {
        std::string_view what;
        test::Reply reply;
        std::string expected;
    };
    const Row rows[] = {
        {"no ticket", {.body = "{}"}, "none"},
        {"null ticket", {.body = R"({"ticket":null})"}, "none"},
        {"a ticket",
         {.body = R"({"ticket":{"internal_ticket_id":5,"status":"open"}})"},
         "ticket 5 open"},
        {"refused", {.status = 500, .body = R"({"error":"x"})"}, "Ошибка: x"},
        {"not JSON", {.body = "<html></html>"}, "Неожиданный ответ сервера."},
    };
    for (const Row& row : rows) {
        builtin_->on("GET", kBasePath + "/support/ticket", row.reply);
        const auto got = support_ticket_attempt(api(), "T");
        std::string outcome;
        // The outer layer has to be tested first, since *got may be read only on success.
        if (!got) {
            outcome = api::user_message(got.error());
        } else if (!*got) {
            outcome = "none";
        } else {
            outcome = "ticket " + std::to_string((*got)->internal_ticket_id) + " " + (*got)->status;
        }
        EXPECT_EQ(outcome, row.expected) << row.what;
        EXPECT_EQ(builtin_->requests().back().header("authorization"), "Bearer T") << row.what;
    }
}

}  // namespace
}  // namespace velka::core
