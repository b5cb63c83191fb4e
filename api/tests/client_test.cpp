/*
 * Sends requests through the API client over real TLS to loopback backends, then checks what
 * arrived there and what the caller got back. A brand supplies the base address and the pins, the
 * options supply the trust root and the connect_to routes, and build_api_client joins them into a
 * client. Requests go through send_with_failover, whose result says whether a reply came back at
 * all; expect_ok then judges that reply. Routes are registered on the backend before the request
 * goes out, and its list of recorded requests shows what was really sent, which is how a refusal
 * on the client side is told from a refusal by the backend.
 */
#include "velka/api/client.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <variant>

#include "velka/api/request_frame.hpp"
#include "velka/test_support/backend_world.hpp"

namespace velka::api {
namespace {

using testing::BackendWorld;
using testing::kHostA;
using testing::origin_of;

TEST(SplitApiBase, OriginAndPath) {
    struct Case {
        std::string api_base, origin, base_path;
    };
    const Case cases[] = {
        {"https://h.example/api/v1/velka/", "https://h.example", "/api/v1/velka"},
        {"https://h.example///", "https://h.example", ""},
        {"https://h.example", "https://h.example", ""},
        {"h.example/api/", "h.example/api", ""},
        {"https://h.example/a//", "https://h.example", "/a"},
    };
    for (const auto& c : cases) {
        SplitBase split = split_api_base(c.api_base);
        EXPECT_EQ(split.origin, c.origin) << c.api_base;
        EXPECT_EQ(split.base_path, c.base_path) << c.api_base;
    }
}

// Adds a one-shot request with a freely chosen certificate, sent chain and pin set. Tests that are
// happy with the standard chain use start_backend and client from the base class instead.
class ClientTls : public BackendWorld {
  protected:
    // GET /ping on host A through a backend serving `leaf` (and `sent_chain` after it).
    std::expected<BackendResponse, ApiError> ping(const test::Cert& leaf,
                                                  std::vector<test::Cert> sent_chain,
                                                  std::vector<std::string> pins) {
        // Backend and client are both new on each call, so no connection from an earlier case can
        // be reused and the certificate is checked in a handshake of its own.
        test::TestBackend backend(leaf, sent_chain);
        backend.on("GET", "/ping", test::Reply{.body = "{}"});
        // Built directly rather than with client(), which replaces an empty pin list with the
        // intermediate's pin; the empty pin set case needs the empty list to get through. No
        // resolver file is passed either.
        auto api = build_api_client(brand(origin_of(kHostA), std::move(pins)), std::nullopt,
                                    options({test::connect_to(kHostA, backend.port())}));
        if (!api) return std::unexpected(api.error());
        return send_with_failover(*api, {.path = "/ping", .failover_on_timeout = true});
    }
};

// A connection needs two things: a chain that validates for the host and the time, and a pin
// matching a key in that chain. The cases break one of the two at a time, so the error text shows
// which check refused.
TEST_F(ClientTls, PinsAreCheckedOnTheValidatedChain) {
    // The validity window ran from 48 to 24 hours ago, so the certificate is a full day out of
    // date and a small clock difference cannot make it valid.
    const test::Cert expired =
        test::issue(chain_.intermediate, {.common_name = kHostA,
                                          .dns_names = {kHostA},
                                          .valid_from = std::chrono::hours(-48),
                                          .valid_to = std::chrono::hours(-24)});
    const test::Cert other_host = test::issue(
        chain_.intermediate, {.common_name = "other.example", .dns_names = {"other.example"}});
    const test::Chain stranger = test::make_chain({kHostA});  // valid chain to an unknown root
    // A second chain under the trusted root whose intermediate is not pinned.
    const test::Cert unpinned_intermediate =
        test::issue(chain_.root, {.common_name = "Unpinned Intermediate", .is_ca = true});
    // Valid for host A and under the trusted root, so only the pin check can refuse it.
    const test::Cert unpinned_leaf =
        test::issue(unpinned_intermediate, {.common_name = kHostA, .dns_names = {kHostA}});

    struct Case {
        const char* name;
        test::Cert leaf;
        std::vector<test::Cert> sent;
        std::vector<std::string> pins;
        std::string error;  // empty: accepted; else a part of the Network message
    };
    // A pin may name the leaf, the intermediate or the root. The root's pin matches although the
    // backend sends only leaf and intermediate, because the check looks at the chain the client
    // built. An empty set matches nothing and so refuses the connection, and a pin without its
    // last character is not completed but fails as a mismatch.
    const std::vector<Case> cases = {
        {"pinned leaf", chain_.leaf, {chain_.intermediate}, {chain_.leaf.pin}, ""},
        {"pinned intermediate", chain_.leaf, {chain_.intermediate}, {chain_.intermediate.pin}, ""},
        {"pinned root", chain_.leaf, {chain_.intermediate}, {chain_.root.pin}, ""},
        {"duplicate pins",
         chain_.leaf,
         {chain_.intermediate},
         {chain_.leaf.pin, chain_.leaf.pin},
         ""},
        {"no pinned key",
         unpinned_leaf,
         {unpinned_intermediate},
         {chain_.intermediate.pin},
         "SPKI pin mismatch"},
        // The pinned intermediate is sent but is not the leaf's issuer: it is not in the built
        // chain and must not count.
        {"appended pinned intermediate",
         unpinned_leaf,
         {unpinned_intermediate, chain_.intermediate},
         {chain_.intermediate.pin},
         "SPKI pin mismatch"},
        {"empty pin set", chain_.leaf, {chain_.intermediate}, {}, "SPKI pin mismatch"},
        {"pin without padding",
         chain_.leaf,
         {chain_.intermediate},
         {chain_.leaf.pin.substr(0, chain_.leaf.pin.size() - 1)},
         "SPKI pin mismatch"},
        {"expired but pinned", expired, {chain_.intermediate}, {expired.pin}, "expired"},
        {"wrong host but pinned", other_host, {chain_.intermediate}, {other_host.pin}, "mismatch"},
        {"untrusted root but pinned",
         stranger.leaf,
         {stranger.intermediate},
         {stranger.leaf.pin},
         "unable to get local issuer"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = ping(c.leaf, c.sent, c.pins);
        if (c.error.empty()) {
            ASSERT_TRUE(result.has_value()) << describe(result.error());
            EXPECT_EQ(result->http.status, 200);
        } else {
            ASSERT_FALSE(result.has_value());
            // get_if gives null when the error holds another alternative, so the assertion below
            // must come before the message is read.
            const auto* network = std::get_if<ApiError::Network>(&result.error().value);
            ASSERT_NE(network, nullptr);
            EXPECT_NE(network->message.find(c.error), std::string::npos) << network->message;
            // In the expired, wrong host and unknown root cases the pin is that of the very leaf
            // being served. A message without "SPKI" shows that ordinary validation refused the
            // certificate and that a matching pin does not override it.
            if (c.error != "SPKI pin mismatch") {
                EXPECT_EQ(network->message.find("SPKI"), std::string::npos) << network->message;
            }
        }
    }
}

TEST_F(ClientTls, RequestCarriesUserAgentBearerAndJson) {
    auto backend = start_backend();
    backend->on("POST", "/api/v1/velka/echo", test::Reply{.status = 204});
    // The base ends with a slash and the path starts with one; the target recorded below must have
    // a single slash at the join, with the query kept.
    ApiClient api =
        client(origin_of(kHostA) + "/api/v1/velka/", {test::connect_to(kHostA, backend->port())});
    auto result = send_with_failover(
        api, {.method = Method::Post, .path = "/echo?x=1", .token = "tok", .body = "{\"a\":1}"});
    ASSERT_TRUE(result.has_value()) << describe(result.error());
    // A 204 without a body counts as success.
    EXPECT_TRUE(expect_ok(*result).has_value());
    auto seen = backend->requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].target, "/api/v1/velka/echo?x=1");
    EXPECT_EQ(seen[0].header("user-agent"), "VelkaVPN-Win/0.2.32");
    EXPECT_EQ(seen[0].header("authorization"), "Bearer tok");
    EXPECT_EQ(seen[0].header("content-type"), "application/json");
    EXPECT_EQ(seen[0].body, "{\"a\":1}");

    // Without token and body there is neither header.
    ASSERT_TRUE(send_with_failover(api, {.method = Method::Post, .path = "/echo"}).has_value());
    // The backend keeps earlier requests, so the list is read again and the new request is at
    // index 1.
    seen = backend->requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_FALSE(seen[1].has_header("authorization"));
    EXPECT_FALSE(seen[1].has_header("content-type"));
}

// The remote port is the client's end of the TCP connection. Three requests from the same port
// therefore travelled over one connection; a new connection for each would show different ports.
TEST_F(ClientTls, ConnectionsAreReused) {
    auto backend = start_backend();
    backend->on("GET", "/ping", test::Reply{.body = "{}"});
    ApiClient api = client(origin_of(kHostA), {test::connect_to(kHostA, backend->port())});
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(send_with_failover(api, {.path = "/ping"}).has_value());
    }
    auto seen = backend->requests();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].remote_port, seen[1].remote_port);
    EXPECT_EQ(seen[1].remote_port, seen[2].remote_port);
}

// The backend closes a kept-alive connection after reading a request, without answering. libcurl
// would send the request again on a new connection, unasked; a backend that had already acted on
// it (a payment made, a code redeemed, the session lock taken) would get it twice. A request that
// changes something arrives once, and the caller gets the network error.
TEST_F(ClientTls, ARequestThatChangesSomethingIsSentAtMostOnce) {
    struct Case {
        std::string what;
        BackendRequest request;
    };
    const Case cases[] = {
        {"a JSON body", {.method = Method::Post, .path = "/change", .token = "tok", .body = "{}"}},
        {"no body", {.method = Method::Post, .path = "/change"}},
        {"a form",
         {.method = Method::Post,
          .path = "/change",
          .form = std::vector<FormPart>{{"logs", "app.log", "text/plain", "line"}}}},
    };
    // A new backend for each case keeps the POST count from including an earlier case.
    for (const auto& c : cases) {
        auto backend = start_backend();
        backend->on("GET", "/ping", test::Reply{.body = "{}"});
        backend->on("POST", "/change", test::Reply{.drop = true});
        ApiClient api = client(origin_of(kHostA), {test::connect_to(kHostA, backend->port())});
        // A connection kept alive, which the request could reuse.
        ASSERT_TRUE(send_with_failover(api, {.path = "/ping"}).has_value()) << c.what;

        auto result = send_with_failover(api, c.request);
        ASSERT_FALSE(result.has_value()) << c.what;
        EXPECT_TRUE(std::holds_alternative<ApiError::Network>(result.error().value)) << c.what;
        const auto seen = backend->requests();
        // The ping is recorded too, so only POSTs are counted. One means the request reached the
        // backend and was dropped there; two would mean it was sent again.
        EXPECT_EQ(std::ranges::count(seen, std::string("POST"), &test::RecordedRequest::method), 1)
            << c.what;
    }
}

TEST_F(ClientTls, OneClientServesManyThreads) {
    auto backend = start_backend();
    backend->on("GET", "/ping", test::Reply{.body = "{}"});
    ApiClient api = client(origin_of(kHostA), {test::connect_to(kHostA, backend->port())});
    std::atomic<int> ok{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        // Each thread sends through its own copy of the client, while the success counter is
        // shared and therefore atomic.
        threads.emplace_back([&, copy = api] {
            for (int i = 0; i < 4; ++i) {
                auto r = send_with_failover(copy, {.path = "/ping"});
                if (r && r->http.status == 200) ++ok;
            }
        });
    }
    // Joining comes before the counter is read, and before the vector goes away, since destroying
    // a joinable std::thread ends the process.
    for (auto& t : threads) t.join();
    // 8 threads with 4 requests each make 32. The same number at the backend shows that none was
    // lost or sent twice.
    EXPECT_EQ(ok.load(), 32);
    EXPECT_EQ(backend->request_count(), 32u);
}

TEST_F(ClientTls, UnsafeRequestsAreRefusedBeforeSending) {
    auto backend = start_backend();
    backend->on("GET", "/ping", test::Reply{.body = "{}"});
    ApiClient api = client(origin_of(kHostA), {test::connect_to(kHostA, backend->port())});
    // A line break inside the token would end the Authorization header and start another one. The
    // last token is given its length of 3, because a plain C string would stop at the NUL and
    // leave just "a".
    for (std::string token :
         {std::string("a\r\nX-Evil: 1"), std::string("a\nb"), std::string("a\0b", 3)}) {
        auto result = send_with_failover(api, {.path = "/ping", .token = token});
        ASSERT_FALSE(result.has_value());
        EXPECT_TRUE(result.error().is<ApiError::Network>());
    }
    EXPECT_EQ(backend->request_count(), 0u);
}

// The 302 is handed to the caller as an ordinary reply. The target route is registered as well, so
// a followed redirect would show up as status 200 and a second request.
TEST_F(ClientTls, RedirectsAreNotFollowed) {
    auto backend = start_backend();
    backend->on(
        "GET", "/old",
        test::Reply{.status = 302, .headers = {{"Location", "https://" + kHostA + "/new"}}});
    backend->on("GET", "/new", test::Reply{.body = "{}"});
    ApiClient api = client(origin_of(kHostA), {test::connect_to(kHostA, backend->port())});
    auto result = send_with_failover(api, {.path = "/old"});
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->http.status, 302);
    EXPECT_EQ(backend->request_count(), 1u);
}

TEST_F(ClientTls, OversizedBodyIsCutOffAsNetworkError) {
    // The default limit is 16 MiB, which is 16777216 bytes; the test lowers it to 1024 to keep the
    // bodies small.
    EXPECT_EQ(HttpClientOptions{}.max_reply_body, 16u * 1024u * 1024u);
    auto backend = start_backend();
    // One byte over the limit against exactly the limit: 1025 is refused and 1024 is accepted, so
    // the limit itself is still allowed.
    backend->on("GET", "/big", test::Reply{.body = std::string(1025, 'x')});
    backend->on("GET", "/fits", test::Reply{.body = std::string(1024, 'x')});
    ApiClientOptions o = options({test::connect_to(kHostA, backend->port())});
    o.http.max_reply_body = 1024;
    auto api = build_api_client(brand(origin_of(kHostA), {chain_.leaf.pin}), std::nullopt, o);
    ASSERT_TRUE(api.has_value());

    auto big = send_with_failover(*api, {.path = "/big"});
    // The send itself succeeds even for the oversized body, and the network error appears only in
    // expect_ok. A caller that looks at the send result alone would not notice the cut.
    ASSERT_TRUE(big.has_value());
    auto result = expect_ok(*big);
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().is<ApiError::Network>());

    auto fits = send_with_failover(*api, {.path = "/fits"});
    ASSERT_TRUE(fits.has_value());
    EXPECT_TRUE(expect_ok(*fits).has_value());
}

// A plain http base does not stop the client from being built; the refusal comes when a request is
// sent, and nothing reaches the backend.
TEST_F(ClientTls, OnlyHttpsIsSpoken) {
    auto backend = start_backend();
    ApiClient api = client("http://" + kHostA, {test::connect_to(kHostA, backend->port())});
    auto result = send_with_failover(api, {.path = "/ping"});
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().is<ApiError::Network>());
    EXPECT_EQ(backend->request_count(), 0u);
}

TEST_F(ClientTls, CompiledInRootsDoNotTrustTheTestRoot) {
    auto backend = start_backend();
    backend->on("GET", "/ping", test::Reply{.body = "{}"});
    ApiClientOptions o = options({test::connect_to(kHostA, backend->port())});
    // With no anchors given the client falls back to its built-in roots. The pin is the right one
    // for the served leaf, so the failure comes from the unknown root, and the handshake ends
    // before any request is sent.
    o.trust_anchors_pem.clear();
    auto api = build_api_client(brand(origin_of(kHostA), {chain_.leaf.pin}), std::nullopt, o);
    ASSERT_TRUE(api.has_value());
    auto result = send_with_failover(*api, {.path = "/ping"});
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(backend->request_count(), 0u);
}

}  // namespace
}  // namespace velka::api
