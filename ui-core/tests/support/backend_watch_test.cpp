// The backend watch: the page hears an answer once, when it changed, and nothing is asked while
// signed out; its questions against an HTTPS test backend on loopback.

#include "velka/core/support/backend_watch.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "backend_app.hpp"
#include "support_calls.hpp"

namespace velka::core {
namespace {

using testing::kBasePath;

// A watch of one question whose answers the test lines up; an empty answer is a failed question.
struct OneQuestion {
    std::deque<std::optional<std::string>> answers;
    std::optional<std::string> token = "T";
    int asked = 0;
    std::vector<std::string> told;

    BackendWatch watch() {
        return BackendWatch({
            .questions = {{"e", std::chrono::hours(1),
                           [this] {
                               ++asked;
                               auto next = answers.front();
                               answers.pop_front();
                               return next;
                           }}},
            .session_token = [this] { return token; },
            .emit = [this](std::string_view,
                           std::string_view payload) { told.emplace_back(payload); },
        });
    }
};

TEST(BackendWatchTest, TellsAnAnswerOnceAndOnlyWhenChanged) {
    OneQuestion q;
    q.answers = {"a", "a", std::nullopt, "a", "b", "a"};
    auto watch = q.watch();
    for (int i = 0; i < 6; ++i) watch.ask(0);
    // A failed question forgets nothing: the same answer after it is not told again.
    EXPECT_EQ(q.told, (std::vector<std::string>{"a", "b", "a"}));
}

// A new session's page hears the first answer even when it is the last one told: the page of the
// new sign-in decides afresh what is news.
TEST(BackendWatchTest, SignedOutAsksNothingAndANewSessionHearsTheFirstAnswer) {
    OneQuestion q;
    q.answers = {"a", "a", "a"};
    auto watch = q.watch();
    EXPECT_TRUE(watch.ask(0));
    q.token.reset();
    EXPECT_FALSE(watch.ask(0));
    EXPECT_EQ(q.asked, 1);
    q.token = "T";
    EXPECT_TRUE(watch.ask(0));
    q.token = "U";
    EXPECT_TRUE(watch.ask(0));
    EXPECT_EQ(q.told, (std::vector<std::string>{"a", "a", "a"}));
}

class BackendQuestionsTest : public testing::BackendAppTest {
  protected:
    test::Reply json_reply(std::string body) { return {.status = 200, .body = std::move(body)}; }
};

TEST_F(BackendQuestionsTest, AskTheBackendAsThePageWould) {
    auto app = make_app();
    testing::Recorder page;
    BackendWatch watch(backend_watch_environment(*app->state, page));
    builtin_->on("GET", kBasePath + "/support/messages",
                 json_reply(R"({"messages":[{"id":1,"role":"operator","message":"hi",)"
                            R"("created_at":"t1"}]})"));
    builtin_->on("GET", kBasePath + "/feedback/mine", json_reply(R"({"hasUnread":true})"));
    builtin_->on("GET", kBasePath + "/notifications", json_reply(R"({"lastId":7})"));

    // Signed out, nothing leaves: a stored login is not used to sign in behind the user's back.
    for (std::size_t i = 0; i < 3; ++i) EXPECT_FALSE(watch.ask(i));
    EXPECT_EQ(builtin_->request_count(), 0U);

    app->state->session_token_slot.set("T");
    for (std::size_t i = 0; i < 3; ++i) EXPECT_TRUE(watch.ask(i));
    EXPECT_FALSE(watch.ask(2));
    EXPECT_EQ(
        page.seen(),
        (std::vector<std::string>{
            R"(event support:messages [{"role":"operator","message":"hi","created_at":"t1"}])",
            R"(event support:replies {"has_unread":true,"items":[]})",
            R"(event notifications:last {"last_id":7})"}));
    // Notifications are asked from the last id seen.
    EXPECT_EQ(sent(*builtin_), (std::vector<std::string>{
                                   "GET /support/messages", "GET /feedback/mine",
                                   "GET /notifications?since=0", "GET /notifications?since=7"}));
}

}  // namespace
}  // namespace velka::core
