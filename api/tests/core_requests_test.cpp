/*
 * Calls the typed request functions against a backend and compares the exact body and headers
 * sent, as well as how replies, missing fields and error statuses come back. A test registers a
 * reply, makes the call and then looks at the last recorded request. The fixture's client has a
 * base path, so its routes carry the "/api/v1/velka" prefix; the failover test builds its own
 * client on the bare origin and registers routes without it.
 */
#include <gtest/gtest.h>

#include "backend_world.hpp"
#include "velka/api/requests/core.hpp"

namespace velka::api {
namespace {

using testing::BackendWorld;
using testing::kHostA;
using testing::kHostB;
using testing::origin_of;

class CoreRequestsTest : public BackendWorld {
  protected:
    // The base SetUp must run first: it issues the certificate chain that start_backend serves and
    // that client takes its trust root and default pin from.
    void SetUp() override {
        BackendWorld::SetUp();
        backend_ = start_backend();
        api_ = client(origin_of(kHostA) + "/api/v1/velka",
                      {test::connect_to(kHostA, backend_->port())});
    }
    // Needs at least one request to have arrived, since back() on an empty list is undefined.
    test::RecordedRequest last() const { return backend_->requests().back(); }

    // Declared before the client, so the client is destroyed first, while the backend still
    // exists.
    std::unique_ptr<test::TestBackend> backend_;
    ApiClient api_;
};

// The sign-in is what yields the token, so it must go out without an Authorization header.
TEST_F(CoreRequestsTest, DesktopAuthSendsTheLoginWithoutBearer) {
    backend_->on("POST", "/api/v1/velka/desktop/auth",
                 test::Reply{.body = R"({"deviceId":"d","token":"t1","expiresInSec":3600})"});
    auto reply = api_desktop_auth(api_, "me\"@x", "pa ss", "guid");
    ASSERT_TRUE(reply.has_value()) << describe(reply.error());
    EXPECT_EQ(reply->token, "t1");
    // A field missing from the reply becomes nullopt and is not a decode error.
    EXPECT_EQ(reply->shm_user_id, std::nullopt);
    // Keys are in alphabetical order, not in the order of the arguments, and the quote inside the
    // login is escaped.
    EXPECT_EQ(last().body, R"({"deviceMaterial":"guid","login":"me\"@x","password":"pa ss"})");
    EXPECT_EQ(last().header("content-type"), "application/json");
    EXPECT_FALSE(last().has_header("authorization"));

    // Registering the same route again takes the place of the earlier reply, so the next call gets
    // the 401.
    backend_->on("POST", "/api/v1/velka/desktop/auth", test::Reply{.status = 401});
    auto refused = api_desktop_auth(api_, "a", "b", "c");
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(user_message(refused.error()), "Неверный логин или пароль.");
}

TEST_F(CoreRequestsTest, FeedbackBodyHasSortedKeysAndOptionalLogs) {
    backend_->on("POST", "/api/v1/velka/feedback", test::Reply{.status = 204});
    // Absent logs and empty logs differ: nullopt leaves the recentLogs key out, while an empty
    // string is sent as an empty value. Whole bodies are compared as text, so a change in key
    // order or escaping fails here too.
    const std::pair<std::optional<std::string_view>, std::string> cases[] = {
        {std::nullopt,
         R"({"androidVer":"windows","appVersion":"0.2.32","deviceModel":"Windows 10","message":"hi","platform":"windows"})"},
        {"",
         R"({"androidVer":"windows","appVersion":"0.2.32","deviceModel":"Windows 10","message":"hi","platform":"windows","recentLogs":""})"},
        {"line1\nline2",
         R"({"androidVer":"windows","appVersion":"0.2.32","deviceModel":"Windows 10","message":"hi","platform":"windows","recentLogs":"line1\nline2"})"},
    };
    for (const auto& [logs, body] : cases) {
        ASSERT_TRUE(api_feedback(api_, "tok", "hi", logs, "0.2.32", "Windows 10").has_value());
        EXPECT_EQ(last().body, body);
        EXPECT_EQ(last().header("authorization"), "Bearer tok");
    }
}

TEST_F(CoreRequestsTest, SupportTicketAbsentOrNullIsNoTicket) {
    const std::pair<std::string, bool> cases[] = {{"{}", false},
                                                  {R"({"ticket":null})", false},
                                                  {R"({"ticket":{"internal_ticket_id":5}})", true}};
    for (const auto& [body, has_ticket] : cases) {
        backend_->on("GET", "/api/v1/velka/support/ticket", test::Reply{.body = body});
        auto reply = api_support_ticket(api_, "tok");
        ASSERT_TRUE(reply.has_value()) << body;
        EXPECT_EQ(reply->ticket.has_value(), has_ticket) << body;
        EXPECT_EQ(last().header("authorization"), "Bearer tok");
    }
    // An object that is present but lacks its id is a decode error, not "no ticket"; otherwise a
    // malformed reply would look like a user without a ticket.
    backend_->on("GET", "/api/v1/velka/support/ticket", test::Reply{.body = R"({"ticket":{}})"});
    auto broken = api_support_ticket(api_, "tok");
    ASSERT_FALSE(broken.has_value());
    EXPECT_TRUE(broken.error().is<ApiError::Decode>());
}

// Fields left out of the reply fall back to false for flags and to nullopt for the support
// address.
TEST_F(CoreRequestsTest, BrandingPublicWithoutBearer) {
    backend_->on("GET", "/api/v1/velka/branding-public",
                 test::Reply{.body = R"({"requireEmailConfirmation":true})"});
    auto reply = api_branding_public(api_);
    ASSERT_TRUE(reply.has_value());
    EXPECT_TRUE(reply->require_email_confirmation);
    EXPECT_FALSE(reply->require_email_on_signup);
    EXPECT_EQ(reply->support_url, std::nullopt);
    EXPECT_FALSE(last().has_header("authorization"));
}

// After the connection is made the sign-in hangs: a POST is not repeated elsewhere, a GET is.
TEST_F(CoreRequestsTest, TimeoutFailsOverForBrandingButNotForSignIn) {
    auto hanging = start_backend();
    hanging->on("POST", "/desktop/auth", test::Reply{.hang = true});
    hanging->on("GET", "/branding-public", test::Reply{.hang = true});
    auto good = start_backend();
    good->on("POST", "/desktop/auth",
             test::Reply{.body = R"({"deviceId":"d","token":"t","expiresInSec":1})"});
    good->on("GET", "/branding-public", test::Reply{.body = "{}"});
    // Makes host B known as an alternative to host A, and must be written before the client is
    // built from this file. The temporary stream closes at the end of the statement, so the
    // content is on disk by then.
    std::ofstream(resolver_file()) << R"({"cached":[")" << origin_of(kHostB) << R"("]})";
    ApiClientOptions o = options(
        {test::connect_to(kHostA, hanging->port()), test::connect_to(kHostB, good->port())});
    // Short, because the test waits this long for each hanging request; the usual 5000 ms would
    // only slow it down.
    o.http.request_timeout = std::chrono::milliseconds(400);
    auto api =
        build_api_client(brand(origin_of(kHostA), {chain_.intermediate.pin}), resolver_file(), o);
    ASSERT_TRUE(api.has_value());
    // Connections are made first, without hurry, so that a slow handshake on a loaded machine is
    // never taken for the request time-out.
    for (const auto& host : {kHostA, kHostB}) {
        // The path has no route, and any status will do, because only the connection matters. The
        // request's own 20 seconds stand in for the 400 ms.
        HttpRequest warm{.url = origin_of(host) + "/warm", .timeout = std::chrono::seconds(20)};
        ASSERT_TRUE(api->http->send(warm).has_value());
    }

    auto auth = api_desktop_auth(*api, "a", "b", "c");
    ASSERT_FALSE(auth.has_value());
    EXPECT_TRUE(auth.error().is<ApiError::Network>());
    EXPECT_EQ(good->request_count(), 1u);  // the warm-up only

    auto branding = api_branding_public(*api);
    ASSERT_TRUE(branding.has_value()) << describe(branding.error());
    // The GET hangs on host A for 400 ms and is then answered by host B: the warm-up plus this
    // request make two.
    EXPECT_EQ(good->request_count(), 2u);
}

}  // namespace
}  // namespace velka::api
