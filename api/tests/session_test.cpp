/*
 * Runs the sign-in logic against a scripted backend and an in-memory session store.
 * call_authorized hands a token to a callback; on a 401 it signs in again with the stored login
 * and repeats the call, or ends the session if that sign-in is refused. The store holds three
 * things that change separately: the slot with the token in use, the device token, and the login.
 * Tests set these up, run one operation, then compare the store, the request counts and the log.
 * session_token and reauth are checked on their own at the end.
 */
#include "velka/api/session.hpp"

#include <gtest/gtest.h>

#include "velka/api/requests/support.hpp"
#include "velka/test_support/backend_world.hpp"
#include "velka/test_support/memory_session_store.hpp"

namespace velka::api {
namespace {

using testing::BackendWorld;
using testing::kHostA;
using testing::origin_of;

// The fixed machine value appears as deviceMaterial in the sign-in body, which lets the test
// compare that body as exact text.
struct FakeSessionStore : testing::MemorySessionStore<> {
    FakeSessionStore() : MemorySessionStore("machine-guid") {}
};

// These values are repeated literally in the expected sign-in body below, so change both together.
const StoredLogin kLogin{"user@example.com", "secret"};
// A successful sign-in yields the token "fresh"; finding it in the store therefore proves that the
// token came from the backend and not from the setup.
const std::string kGoodAuth = R"({"deviceId":"d","token":"fresh","expiresInSec":3600})";

class SessionTest : public BackendWorld {};

// The outcome depends on whether a token was refused first and on how the sign-in fails. A refusal
// ends the session only after a token was refused; temporary failures keep the login and the
// device token.
TEST_F(SessionTest, CallAuthorizedSignsInOnceAndKeepsOrEndsTheSession) {
    struct Case {
        const char* name;
        // Placed in both the slot and the device token before the call.
        std::optional<std::string> token;
        bool stored_login;
        std::optional<test::Reply> auth;  // nothing: the backend cannot be reached
        std::vector<std::string> accepted_tokens;
        int first_status_other_than_401 = 0;  // the call's answer to any token, when set
        // Expectations.
        std::string error;  // empty: success
        bool login_kept;
        // Refers to the device token, which can outlive the slot: after a 503 during re-login the
        // slot is empty but the device token remains.
        bool jwt_kept;
        std::optional<std::string> final_slot;
        std::size_t sign_ins;
        // Counts runs of the callback, including the first refused one, so a successful retry
        // gives 2.
        std::size_t calls;
    };
    const test::Reply refused{.status = 401, .body = R"({"error":"bad_credentials"})"};
    // A 401 or 400 from sign-in after a refused token clears everything and reports
    // session_expired. The same 401 with no token at the start keeps the login and shows the
    // credentials message instead. Answers 503 and 429 empty the slot but keep the rest, so a
    // later attempt can still sign in. If the fresh token is refused too, there is no third call
    // and the new session stays. A 429 from the call itself does not trigger a sign-in.
    const Case cases[] = {
        {"token accepted",
         "old",
         true,
         test::Reply{.body = kGoodAuth},
         {"old"},
         0,
         "",
         true,
         true,
         "old",
         0,
         1},
        {"token refused, re-login works",
         "old",
         true,
         test::Reply{.body = kGoodAuth},
         {"fresh"},
         0,
         "",
         true,
         true,
         "fresh",
         1,
         2},
        {"no token, no login",
         std::nullopt,
         false,
         test::Reply{.body = kGoodAuth},
         {"fresh"},
         0,
         "not_authenticated",
         false,
         false,
         std::nullopt,
         0,
         0},
        {"no token, login refused",
         std::nullopt,
         true,
         refused,
         {"fresh"},
         0,
         "Неверный логин или пароль.",
         true,
         false,
         std::nullopt,
         1,
         0},
        {"token and login refused",
         "old",
         true,
         refused,
         {"fresh"},
         0,
         "session_expired",
         false,
         false,
         std::nullopt,
         1,
         1},
        {"token refused, login answered 400",
         "old",
         true,
         test::Reply{.status = 400, .body = R"({"error":"device_blocked"})"},
         {"fresh"},
         0,
         "session_expired",
         false,
         false,
         std::nullopt,
         1,
         1},
        {"token refused, no stored login",
         "old",
         false,
         test::Reply{.body = kGoodAuth},
         {"fresh"},
         0,
         "session_expired",
         false,
         false,
         std::nullopt,
         0,
         1},
        {"token refused, re-login server error",
         "old",
         true,
         test::Reply{.status = 503, .body = "<html>down</html>"},
         {"fresh"},
         0,
         "Ошибка: ",
         true,
         true,
         std::nullopt,
         1,
         1},
        {"token refused, re-login rate limited",
         "old",
         true,
         test::Reply{.status = 429},
         {"fresh"},
         0,
         "Слишком много попыток. Подождите немного.",
         true,
         true,
         std::nullopt,
         1,
         1},
        {"refused again after re-login",
         "old",
         true,
         test::Reply{.body = kGoodAuth},
         {},
         0,
         "Неверный логин или пароль.",
         true,
         true,
         "fresh",
         1,
         2},
        {"rate limited call",
         "old",
         true,
         test::Reply{.body = kGoodAuth},
         {},
         429,
         "Слишком много попыток. Подождите немного.",
         true,
         true,
         "old",
         0,
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto backend = start_backend();
        if (c.auth) backend->on("POST", "/desktop/auth", *c.auth);
        const int fixed_status = c.first_status_other_than_401;
        const auto accepted = c.accepted_tokens;
        // Plays the protected endpoint: a fixed status wins over any token, a listed token gets a
        // valid empty ticket, and anything else gets 401, the answer that starts the re-login
        // path.
        backend->on("GET", "/support/ticket",
                    [accepted, fixed_status](const test::RecordedRequest& r) {
                        if (fixed_status != 0) return test::Reply{.status = fixed_status};
                        for (const auto& t : accepted) {
                            if (r.header("authorization") == "Bearer " + t) {
                                return test::Reply{.body = R"({"ticket":null})"};
                            }
                        }
                        return test::Reply{.status = 401};
                    });
        // Without a reachable backend only the sign-in would fail, so the call stands alone.
        const int port = c.auth ? backend->port() : test::closed_port();
        ApiClient api = client(origin_of(kHostA), {test::connect_to(kHostA, port)});

        FakeSessionStore store;
        // Both copies start equal, so a later difference between them comes from call_authorized.
        store.slot = c.token;
        store.device_token = c.token;
        if (c.stored_login) store.login = kLogin;
        std::size_t calls = 0;
        // Counts before sending, so attempts that end in an error are included.
        auto call = [&](const std::string& token) -> std::expected<SupportTicketResp, ApiError> {
            ++calls;
            if (!c.auth) return std::unexpected(ApiError{ApiError::Unauthorized{}});
            return api_support_ticket(api, token);
        };
        // Earlier cases in this loop may already have logged an expired session. Remembering the
        // log up to here limits the later search to text added by this case.
        const auto log_before = app_log();
        auto result = call_authorized(api, store, call);

        if (c.error.empty()) {
            // A failed ASSERT leaves the whole test function, so the remaining cases do not run;
            // the EXPECT checks below let them continue.
            ASSERT_TRUE(result.has_value()) << user_message(result.error());
        } else {
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(user_message(result.error()), c.error);
        }
        EXPECT_EQ(store.login.has_value(), c.login_kept);
        EXPECT_EQ(store.device_token.has_value(), c.jwt_kept);
        EXPECT_EQ(store.slot, c.final_slot);
        EXPECT_EQ(calls, c.calls);
        // Sign-in requests are picked out by path, since calls to the ticket endpoint are recorded
        // too. They must not carry the old token in an authorization header, even when the store
        // still had one.
        std::size_t sign_ins = 0;
        for (const auto& r : backend->requests()) {
            if (r.path == "/desktop/auth") {
                ++sign_ins;
                EXPECT_FALSE(r.has_header("authorization"));
                EXPECT_EQ(
                    r.body,
                    R"({"deviceMaterial":"machine-guid","login":"user@example.com","password":"secret"})");
            }
        }
        if (c.auth) {
            EXPECT_EQ(sign_ins, c.sign_ins);
        }
        // A new token has to reach both places: the slot for the next call and the device token
        // kept beside it.
        if (c.final_slot == "fresh") {
            EXPECT_EQ(store.device_token, "fresh");
        }
        // The log line belongs to session_expired alone; not_authenticated and the temporary
        // failures must not write it.
        const bool expired = c.error == "session_expired";
        EXPECT_EQ(app_log().substr(log_before.size()).find("session expired (reauth failed)") !=
                      std::string::npos,
                  expired);
    }
}

// A connection failure says nothing about whether the credentials are still valid, so it must not
// sign the device out. The user sees the network message rather than session_expired.
TEST_F(SessionTest, UnreachableBackendDuringReloginKeepsTheDeviceSignedIn) {
    ApiClient api = client(origin_of(kHostA), {test::connect_to(kHostA, test::closed_port())});
    FakeSessionStore store;
    store.slot = "old";
    store.device_token = "old";
    store.login = kLogin;
    // The callback reports Unauthorized without using the network, which leaves the sign-in as the
    // only step that meets the closed port.
    auto result =
        call_authorized(api, store, [](const std::string&) -> std::expected<void, ApiError> {
            return std::unexpected(ApiError{ApiError::Unauthorized{}});
        });
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(user_message(result.error()), "Нет связи с сервером. Проверьте интернет.");
    EXPECT_EQ(store.login, kLogin);
    EXPECT_EQ(store.device_token, "old");
    // Searches the whole log, so this relies on no earlier expiry line being present when the test
    // starts.
    EXPECT_EQ(app_log().find("session expired"), std::string::npos);
}

// Starts with a login but no token, so the first session_token call has to sign in. The request
// count shows which later calls reach the backend.
TEST_F(SessionTest, SessionTokenSignsInSilentlyAndReauthForgetsTheOldToken) {
    auto backend = start_backend();
    backend->on("POST", "/desktop/auth", test::Reply{.body = kGoodAuth});
    ApiClient api = client(origin_of(kHostA), {test::connect_to(kHostA, backend->port())});
    FakeSessionStore store;
    store.login = kLogin;

    EXPECT_EQ(session_token(api, store), "fresh");
    EXPECT_EQ(store.slot, "fresh");
    EXPECT_EQ(store.device_token, "fresh");
    EXPECT_EQ(session_token(api, store), "fresh");  // from memory
    EXPECT_EQ(backend->request_count(), 1u);

    // A token in the slot would satisfy session_token, but reauth must sign in regardless. The
    // distinct value "other" shows that the result is new, and the count rises from 1 to 2.
    store.slot = "other";
    EXPECT_EQ(reauth(api, store), "fresh");
    EXPECT_EQ(backend->request_count(), 2u);
}

}  // namespace
}  // namespace velka::api
