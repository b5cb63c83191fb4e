// Signing in and out through the real table against HTTPS test backends: the requests byte for
// byte, the answer, the slot and the three credential entries afterwards, and app.log.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "account_backend.hpp"

namespace velka::core {
namespace {

using testing::error;
using testing::k401;
using testing::kBasePath;
using testing::kNoNetwork;
using testing::SessionState;
using testing::signed_in;

// Differs from the typed login, so the rows can tell an entry that was kept from one that was
// rewritten.
const api::StoredLogin kEarlier{"old@x", "oldpw"};
// The quote in the password makes JSON escaping visible, both in the request body and in the
// answer of get_remembered.
const api::StoredLogin kTyped{"u@x", "p\"w"};

// One request as the backend saw it.
struct Seen {
    std::string request;  // "METHOD target", the target after the base path
    // Empty when the request had no such header, as for both kinds of sign-in.
    std::string authorization;
    std::string body;
    // Lets whole lists of requests be compared at once.
    bool operator==(const Seen&) const = default;
};

// Used by the test library to print a readable request when a comparison fails.
std::ostream& operator<<(std::ostream& out, const Seen& s) {
    return out << s.request << " [" << s.authorization << "] " << s.body;
}

std::vector<Seen> seen(const test::TestBackend& backend) {
    std::vector<Seen> out;
    for (const auto& r : backend.requests()) {
        if (r.path == "/warm") continue;
        std::string target = r.target;
        // Only a leading base path is cut off, and a query would stay. A target outside the base
        // path is kept whole and so can't match an expected one by accident.
        if (target.starts_with(kBasePath)) target.erase(0, kBasePath.size());
        out.push_back({r.method + " " + target, r.header("authorization"), r.body});
    }
    return out;
}

class SignInTest : public testing::AccountBackendTest {
  protected:
    // Must stay above the two bodies: members are initialised in the order of declaration, and
    // both bodies are built from this one.
    const std::string device_ = device_material();
    // Compared as text, so the order of the keys and the escaped quote must match exactly.
    const std::string login_body_ =
        R"({"deviceMaterial":")" + device_ + R"(","login":"u@x","password":"p\"w"})";
    const std::string exchange_body_ =
        R"({"deviceMaterial":")" + device_ + R"(","token":"link-1"})";
};

// Each row runs one command against one scripted path. Successful sign-ins replace both tokens,
// failed ones leave the earlier session whole, and a sign-out ends the session whatever the
// backend says.
TEST_F(SignInTest, SignInAndOut) {
    struct Row {
        std::string_view what;
        std::string_view command;
        std::string_view args;
        SessionState before;
        std::string path;  // scripted, after the base path
        test::Reply reply;
        CommandResult answer;
        std::vector<Seen> requests;
        SessionState after;
        std::vector<std::string> log{};
    };
    // Long enough for the credential store to refuse it, which makes the save fail after a sign-in
    // that the backend accepted.
    const std::string long_token(3000, 'j');
    // Takes the message from the same limit check, so the expected answer follows its wording and
    // doesn't repeat it here.
    const std::string too_long = platform::check_secret_limits(long_token).error().message;
    const SessionState earlier{"old", "old", kEarlier, kEarlier};
    const std::string login_args = R"({"login":"u@x","password":"p\"w","remember":true})";
    const std::string forget_args = R"({"login":"u@x","password":"p\"w","remember":false})";
    const Seen login{"POST /desktop/auth", "", login_body_};
    const Seen exchange{"POST /desktop/auth/exchange", "", exchange_body_};
    const Seen sign_out{"POST /account/sign-out", "Bearer old", "{}"};
    // A sign-out clears the slot, the stored token and the stored login; the remembered login
    // stays.
    const SessionState signed_out{std::nullopt, std::nullopt, std::nullopt, kEarlier};
    // Points that are easy to miss: remember=false still stores the login for silent sign-in and
    // erases only the remembered entry. A sign-in link replaces the tokens but touches neither
    // login. A failed save is returned to the caller without a log line, whereas a refusal by the
    // backend is logged. Line breaks in a hint reach the caller as they are but are escaped in the
    // log. With an empty slot the sign-out sends nothing, even if a stored token exists.
    const Row rows[] = {
        {"login, remember",
         "login",
         login_args,
         {},
         "/desktop/auth",
         signed_in("new"),
         "null",
         {login},
         {"new", "new", kTyped, kTyped}},
        {"login, forget an earlier remembered login",
         "login",
         forget_args,
         earlier,
         "/desktop/auth",
         signed_in("new"),
         "null",
         {login},
         {"new", "new", kTyped, std::nullopt}},
        {"login refused",
         "login",
         login_args,
         earlier,
         "/desktop/auth",
         k401,
         error("Неверный логин или пароль."),
         {login},
         earlier,
         {"login failed: Неверный логин или пароль."}},
        {"login reply without deviceId",
         "login",
         login_args,
         earlier,
         "/desktop/auth",
         {.body = R"({"token":"new","expiresInSec":1})"},
         error("Неожиданный ответ сервера."),
         {login},
         earlier,
         {"login failed: Неожиданный ответ сервера."}},
        {"login hint with line breaks stays one line",
         "login",
         login_args,
         earlier,
         "/desktop/auth",
         {.status = 403, .body = R"({"error":"x","hint":"a\r\nforged"})"},
         error("a\r\nforged"),
         {login},
         earlier,
         {R"(login failed: a\r\nforged)"}},
        {"the store refuses the token",
         "login",
         login_args,
         earlier,
         "/desktop/auth",
         signed_in(long_token),
         error("не удалось сохранить токен: " + too_long),
         {login},
         earlier},
        {"sign-in link",
         "deeplink_exchange",
         R"({"token":"link-1"})",
         earlier,
         "/desktop/auth/exchange",
         signed_in("new"),
         "null",
         {exchange},
         {"new", "new", kEarlier, kEarlier}},
        {"sign-in link refused",
         "deeplink_exchange",
         R"({"token":"link-1"})",
         earlier,
         "/desktop/auth/exchange",
         k401,
         error("Неверный логин или пароль."),
         {exchange},
         earlier,
         {"deeplink exchange failed: Неверный логин или пароль."}},
        {"sign-in link, the store refuses the token",
         "deeplink_exchange",
         R"({"token":"link-1"})",
         earlier,
         "/desktop/auth/exchange",
         signed_in(long_token),
         error("не удалось сохранить токен: " + too_long),
         {exchange},
         earlier},
        {"sign-out",
         "account_sign_out",
         "{}",
         earlier,
         "/account/sign-out",
         {.body = "{}"},
         "null",
         {sign_out},
         signed_out},
        {"sign-out refused",
         "account_sign_out",
         "{}",
         earlier,
         "/account/sign-out",
         k401,
         "null",
         {sign_out},
         signed_out},
        {"sign-out without a token",
         "account_sign_out",
         "{}",
         {std::nullopt, "old", kEarlier, kEarlier},
         "/account/sign-out",
         {.body = "{}"},
         "null",
         {},
         signed_out},
    };
    for (const Row& row : rows) {
        // The request list, the session and the log are compared as a whole, so each row starts
        // with its own backend and app.
        builtin_ = start_backend();
        auto app = make_app();
        set_session(*app, row.before);
        builtin_->on("POST", kBasePath + row.path, row.reply);

        EXPECT_EQ(invoke(*app, row.command, row.args), row.answer) << row.what;
        // Covers method, target, token and body together. An empty expected list means that the
        // command must not contact the backend.
        EXPECT_EQ(seen(*builtin_), row.requests) << row.what;
        EXPECT_EQ(session_of(*app), row.after) << row.what;
        EXPECT_EQ(log_lines(), row.log) << row.what;
    }
}

// Uses one app throughout, because the second sign-in has to erase what the first one remembered.
TEST_F(SignInTest, RememberedLoginFollowsTheLastSignIn) {
    auto app = make_app();
    builtin_->on("POST", kBasePath + "/desktop/auth", signed_in("t"));
    EXPECT_EQ(invoke(*app, "login", R"({"login":"u@x","password":"p\"w","remember":true})"),
              CommandResult("null"));
    EXPECT_EQ(invoke(*app, "get_remembered"),
              CommandResult(R"({"login":"u@x","password":"p\"w"})"));
    // The same login and password as before, so the flag alone decides that the entry goes away.
    EXPECT_EQ(invoke(*app, "login", R"({"login":"u@x","password":"p\"w","remember":false})"),
              CommandResult("null"));
    EXPECT_EQ(invoke(*app, "get_remembered"), CommandResult("null"));
}

// Without the backend the sign-ins answer the network text, and the sign-out still ends the
// session here; none of them moves on after a time-out, since a POST may have been acted on.
TEST_F(SignInTest, SilentOrUnreachableBackend) {
    // Shared by both blocks; each starts from a full session, so anything that is cleared or kept
    // can be seen.
    const SessionState earlier{"old", "old", kEarlier, kEarlier};
    {
        // The short limit keeps the three hanging calls below from taking long.
        auto app = make_app(std::chrono::milliseconds(1000));
        set_session(*app, earlier);
        for (const auto* path : {"/desktop/auth", "/desktop/auth/exchange", "/account/sign-out"}) {
            other_->on("POST", kBasePath + path, test::Reply{.hang = true});
        }
        // Repeated before each command, so that each one starts at the silent origin whatever the
        // call before did to the order.
        try_other_first(*app->state);
        EXPECT_EQ(invoke(*app, "login", R"({"login":"u@x","password":"p\"w","remember":true})"),
                  error(kNoNetwork));
        try_other_first(*app->state);
        EXPECT_EQ(invoke(*app, "deeplink_exchange", R"({"token":"link-1"})"), error(kNoNetwork));
        // Neither failed sign-in changed a token or a login, even though the first asked to
        // remember what was typed.
        EXPECT_EQ(session_of(*app), earlier);
        try_other_first(*app->state);
        EXPECT_EQ(invoke(*app, "account_sign_out"), CommandResult("null"));
        EXPECT_EQ(session_of(*app),
                  (SessionState{std::nullopt, std::nullopt, std::nullopt, kEarlier}));
        // The second origin was up the whole time, so an empty list proves that none of the three
        // POSTs was sent on.
        EXPECT_EQ(sent(*builtin_), std::vector<std::string>{});
        // Two lines for three failures: the sign-out that got no answer counts as done and logs
        // nothing.
        EXPECT_EQ(log_lines(),
                  (std::vector<std::string>{"login failed: " + kNoNetwork,
                                            "deeplink exchange failed: " + kNoNetwork}));
    }
    {
        auto app = make_app();
        set_session(*app, earlier);
        // Done after the app is built and the session is set, so only the sign-out itself meets
        // the missing backend.
        builtin_.reset();  // nothing listens
        EXPECT_EQ(invoke(*app, "account_sign_out"), CommandResult("null"));
        EXPECT_EQ(session_of(*app),
                  (SessionState{std::nullopt, std::nullopt, std::nullopt, kEarlier}));
        // An unreachable backend must not lead the sign-out into the path for expired sessions,
        // which would write its own line.
        EXPECT_EQ(log_lines(), std::vector<std::string>{})
            << "no re-login, no session-expired line";
    }
}

}  // namespace
}  // namespace velka::core
