/*
 * Checks the layer that sends a request to a list of origins and turns the reply into a result.
 * Local TLS backends stand behind made-up host names, and the options map each name to a port, so
 * a test can let one origin refuse, another stay silent and a third answer. send_with_failover
 * walks the candidates, and the resolver keeps the origin that answered and saves it to a file for
 * the next client. expect_ok and read_json then map status and body to errors or records. The last
 * tests cover percent encoding and query building, which need no network.
 */
#include "velka/api/request_frame.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "velka/test_support/backend_world.hpp"

namespace velka::api {
namespace {

using testing::BackendWorld;
using testing::kHostA;
using testing::kHostB;
using testing::kHostC;
using testing::origin_of;

// Host A is built in and refuses connections; B accepts and never answers; C answers.
class FailoverTest : public BackendWorld {
  protected:
    void SetUp() override {
        BackendWorld::SetUp();
        hanging_ = start_backend();
        good_ = start_backend();
        // The path carries "/api" because the client's built-in address ends in it: a request for
        // "/ping" arrives as "/api/ping". The origins in the file have no path of their own, and
        // the base path is added to them too.
        hanging_->on("GET", "/api/ping", test::Reply{.hang = true});
        hanging_->on("POST", "/api/ping", test::Reply{.hang = true});
        good_->on("GET", "/api/ping", test::Reply{.body = R"({"ok":true})"});
        good_->on("POST", "/api/ping", test::Reply{.body = R"({"ok":true})"});
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before a client reads it.
        std::ofstream(resolver_file())
            << R"({"cached":[")" << origin_of(kHostB) << R"(",")" << origin_of(kHostC) << R"("]})";
    }

    ApiClient make_client() {
        ApiClientOptions o = options({test::connect_to(kHostA, test::closed_port()),
                                      test::connect_to(kHostB, hanging_->port()),
                                      test::connect_to(kHostC, good_->port())});
        // This is what one pass over the silent origin costs, so it is kept short. It must still
        // leave a loaded machine time to answer on a warm connection.
        o.http.request_timeout = std::chrono::milliseconds(400);
        auto api = build_api_client(brand(origin_of(kHostA) + "/api", {chain_.intermediate.pin}),
                                    resolver_file(), o);
        EXPECT_TRUE(api.has_value());
        return *api;
    }

    // Connections to the silent and the good origin are made first, without hurry, so that a
    // slow handshake on a loaded machine is never taken for the request time-out.
    static void warm(const ApiClient& api) {
        // Host A is left out since nothing listens there. No reply is set up for "/warm": whatever
        // the backend answers is enough. Each backend counts this request, so the totals in the
        // tests start from 1.
        for (const auto& host : {kHostB, kHostC}) {
            HttpRequest request{.url = origin_of(host) + "/warm",
                                .timeout = std::chrono::seconds(20)};
            ASSERT_TRUE(api.http->send(request).has_value());
        }
    }

    // Serves host B. Only "/api/ping" hangs on it, so the warm-up request still gets its answer.
    std::unique_ptr<test::TestBackend> hanging_;
    // Serves host C, the last candidate until an origin has been remembered.
    std::unique_ptr<test::TestBackend> good_;
};

TEST_F(FailoverTest, GetMovesPastRefusedAndSilentOriginsAndRemembersTheGoodOne) {
    {
        // The inner scope ends this client before the file is read, so the second client below can
        // know the good origin from the file alone.
        ApiClient api = make_client();
        warm(api);
        auto result = send_with_failover(api, {.path = "/ping", .failover_on_timeout = true});
        ASSERT_TRUE(result.has_value()) << describe(result.error());
        EXPECT_EQ(result->origin, origin_of(kHostC));
        EXPECT_EQ(result->http.status, 200);
        EXPECT_NE(app_log().find("backend: using " + origin_of(kHostC)), std::string::npos);
        EXPECT_EQ(api.resolver->current_base(), origin_of(kHostC));
        EXPECT_EQ(hanging_->request_count(), 2u);  // the warm-up and the ping
    }
    std::ifstream in(resolver_file());
    std::string saved((std::istreambuf_iterator<char>(in)), {});
    // Remembering an origin adds "last_good" and leaves the cached list and its order as they
    // were.
    EXPECT_EQ(saved, R"({"cached":[")" + origin_of(kHostB) + R"(",")" + origin_of(kHostC) +
                         R"("],"last_good":")" + origin_of(kHostC) + R"("})");

    // Next start: the remembered origin is tried first and nothing else is touched.
    ApiClient api = make_client();
    EXPECT_EQ(client_candidates(api).front(), origin_of(kHostC));
    EXPECT_EQ(client_current_base(api), origin_of(kHostC));
    const auto log_before = app_log();
    ASSERT_TRUE(send_with_failover(api, {.path = "/ping", .failover_on_timeout = true}));
    EXPECT_EQ(hanging_->request_count(), 2u);
    // The warm-up, the first client's ping and this one. The hanging backend stays at 2, which
    // shows that the walk did not start over from the top of the list.
    EXPECT_EQ(good_->request_count(), 3u);
    EXPECT_EQ(app_log(), log_before);  // the current base answered: no log line
}

TEST_F(FailoverTest, PostIsNeverSentToASecondOriginAfterATimeout) {
    ApiClient api = make_client();
    warm(api);
    // The time-out flag is left at its default. The walk still gets from A to B, because a refused
    // connection cannot have delivered the body. After B's silence nobody knows whether the POST
    // was carried out, so it ends there.
    auto result = send_with_failover(api, {.method = Method::Post, .path = "/ping", .body = "{}"});
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().is<ApiError::Network>());
    EXPECT_EQ(hanging_->request_count(), 2u);  // the warm-up and the POST
    EXPECT_EQ(good_->request_count(), 1u);     // the warm-up only
    // No origin answered the POST, and the warm-up does not count because it bypasses the failover
    // walk.
    EXPECT_EQ(api.resolver->last_good(), std::nullopt);
}

TEST_F(FailoverTest, PerRequestTimeoutReplacesTheClientOne) {
    // Host A leads to the silent backend here, and no resolver file is given, so A is the single
    // candidate.
    ApiClientOptions o = options({test::connect_to(kHostA, hanging_->port())});
    o.http.request_timeout = std::chrono::seconds(30);
    auto api = build_api_client(brand(origin_of(kHostA) + "/api", {chain_.intermediate.pin}),
                                std::nullopt, o);
    ASSERT_TRUE(api.has_value());
    const auto start = std::chrono::steady_clock::now();
    auto result =
        send_with_failover(*api, {.path = "/ping", .timeout = std::chrono::milliseconds(300)});
    EXPECT_FALSE(result.has_value());
    // The client alone would wait 30 seconds and the request 300 ms. A limit of 10 seconds lies
    // far from both, so a slow machine does not blur which of the two was applied.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

// No backend is started in advance; each test sets up its own origins.
class FrameTest : public BackendWorld {};

TEST_F(FrameTest, ErrorStatusEndsTheWalkAndMarksTheOriginGood) {
    auto first = start_backend();
    // A 500 is still an answer. A refuses, B replies, and C is not asked although its reply might
    // have been better.
    first->on("GET", "/ping", test::Reply{.status = 500, .body = "<html>oops</html>"});
    auto second = start_backend();
    std::ofstream(resolver_file())
        << R"({"cached":[")" << origin_of(kHostB) << R"(",")" << origin_of(kHostC) << R"("]})";
    ApiClient api = client(origin_of(kHostA), {test::connect_to(kHostA, test::closed_port()),
                                               test::connect_to(kHostB, first->port()),
                                               test::connect_to(kHostC, second->port())});

    auto result = send_with_failover(api, {.path = "/ping", .failover_on_timeout = true});
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->origin, origin_of(kHostB));
    auto error = expect_ok(*result);
    ASSERT_FALSE(error.has_value());
    // The page is not a JSON error body, so the code stays empty and the hint absent, and the
    // status is all that remains.
    EXPECT_EQ(error.error(), (ApiError{ApiError::Api{500, "", std::nullopt}}));
    // Good means that the origin could be reached, not that it fulfilled the request.
    EXPECT_EQ(api.resolver->last_good(), origin_of(kHostB));
    EXPECT_NE(app_log().find("backend: using " + origin_of(kHostB)), std::string::npos);
    EXPECT_EQ(second->request_count(), 0u);
}

TEST_F(FrameTest, PinMismatchMovesOnLikeAConnectionError) {
    // Its own root and intermediate, but the same host name, so the name check passes as well.
    const test::Chain foreign = test::make_chain({kHostA});
    test::TestBackend impostor(foreign.leaf, {foreign.intermediate});
    auto good = start_backend();
    good->on("GET", "/ping", test::Reply{.body = "{}"});
    std::ofstream(resolver_file()) << R"({"cached":[")" << origin_of(kHostB) << R"("]})";
    ApiClientOptions o = options(
        {test::connect_to(kHostA, impostor.port()), test::connect_to(kHostB, good->port())});
    // The impostor's root is trusted too: only the pin can tell them apart.
    o.trust_anchors_pem += foreign.root.cert_pem;
    auto api =
        build_api_client(brand(origin_of(kHostA), {chain_.intermediate.pin}), resolver_file(), o);
    ASSERT_TRUE(api.has_value());
    // A POST on purpose: a pin mismatch breaks the handshake before any HTTP is sent, so moving on
    // cannot carry out the request twice. The impostor's count of 0 confirms it.
    auto result = send_with_failover(*api, {.method = Method::Post, .path = "/ping"});
    ASSERT_TRUE(result.has_value()) << describe(result.error());
    EXPECT_EQ(result->origin, origin_of(kHostB));
    EXPECT_EQ(impostor.request_count(), 0u);
}

TEST_F(FrameTest, EveryOriginRefusedGivesNetworkAndChangesNothing) {
    std::ofstream(resolver_file()) << R"({"cached":[")" << origin_of(kHostB) << R"("]})";
    // The two ports must differ, as the error text is matched by port number further down. Nothing
    // keeps a closed port reserved, so a second call may return the same one and is repeated until
    // it does not.
    const int port_a = test::closed_port();
    int port_b = test::closed_port();
    while (port_b == port_a) port_b = test::closed_port();
    ApiClient api = client(origin_of(kHostA),
                           {test::connect_to(kHostA, port_a), test::connect_to(kHostB, port_b)});
    auto result = send_with_failover(api, {.path = "/ping", .failover_on_timeout = true});
    ASSERT_FALSE(result.has_value());
    const auto* network = std::get_if<ApiError::Network>(&result.error().value);
    // get_if gives null for any other kind of error, so this has to stop the test before the
    // message is read.
    ASSERT_NE(network, nullptr);
    // The error is the last origin's (curl names the port it tried), not the first one's.
    EXPECT_NE(network->message.find("port " + std::to_string(port_b)), std::string::npos)
        << network->message;
    // Without an answer from any origin nothing is remembered and no "using" line is logged.
    EXPECT_EQ(api.resolver->last_good(), std::nullopt);
    EXPECT_EQ(app_log().find("backend: using"), std::string::npos);
}

TEST_F(FrameTest, ReplyStepsMapStatusesAndBodies) {
    auto backend = start_backend();
    ApiClient api = client(origin_of(kHostA), {test::connect_to(kHostA, backend->port())});
    using E = ApiError;
    const std::string auth = R"({"deviceId":"d","token":"t","expiresInSec":3600})";
    struct Case {
        int status;
        std::string body;
        // What expect_ok makes of the reply. It does not look at a 2xx body, so 204 with nothing
        // and 200 with broken JSON both succeed.
        std::optional<E> expect_ok_error;  // nothing: success
        std::optional<E> read_json_error;  // nothing: DesktopAuthResponse decoded
        // The default lets rows without a decode error leave this out.
        std::string decode_contains = {};
    };
    // E::Decode{} only marks the kind of error; its text is checked through decode_contains. White
    // space after the record is accepted, but " x" is not, and 3600.0 does not pass as an integer.
    // In the row with "details" as an object the whole error body becomes unreadable, so even its
    // code "a" is lost and the result has an empty code.
    const Case cases[] = {
        {204, "", std::nullopt, E{E::Decode{}}, "EOF while parsing a value at line 1 column 0"},
        {200, auth + "\r\n \t", std::nullopt, std::nullopt},
        {200, auth + " x", std::nullopt, E{E::Decode{}}, "trailing characters"},
        {200, R"({"deviceId":"d","expiresInSec":3600})", std::nullopt, E{E::Decode{}},
         "missing field `token`"},
        {200, R"({"deviceId":"d","token":"t","expiresInSec":3600.0})", std::nullopt, E{E::Decode{}},
         "invalid type"},
        {400, "<html></html>", E{E::Api{400, "", std::nullopt}}, E{E::Api{400, "", std::nullopt}}},
        {400, R"({"hint":"x"})", E{E::Api{400, "", "x"}}, E{E::Api{400, "", "x"}}},
        {400, R"({"error":"a","details":{"x":1}})", E{E::Api{400, "", std::nullopt}},
         E{E::Api{400, "", std::nullopt}}},
        {404, R"({"error":"nf"})", E{E::Api{404, "nf", std::nullopt}},
         E{E::Api{404, "nf", std::nullopt}}},
        {401, R"({"error":"x","hint":"y"})", E{E::Unauthorized{}}, E{E::Unauthorized{}}},
        {401, "", E{E::Unauthorized{}}, E{E::Unauthorized{}}},
        {429, R"({"error":"x"})", E{E::RateLimited{}}, E{E::RateLimited{}}},
        {502, "<html>bad gateway</html>", E{E::Api{502, "", std::nullopt}},
         E{E::Api{502, "", std::nullopt}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
        // Sets the reply for the same path anew in each round, so one client and one backend serve
        // the whole table.
        backend->on("GET", "/r", test::Reply{.status = c.status, .body = c.body});
        auto response = send_with_failover(api, {.path = "/r"});
        ASSERT_TRUE(response.has_value());

        auto ok = expect_ok(*response);
        if (c.expect_ok_error) {
            ASSERT_FALSE(ok.has_value());
            EXPECT_EQ(ok.error(), *c.expect_ok_error);
        } else {
            EXPECT_TRUE(ok.has_value());
        }

        // Reads the same response a second time, now as a record. At an error status the result
        // equals that of expect_ok; at a 2xx status the body decides.
        auto record = read_json<DesktopAuthResponse>(*response);
        if (!c.read_json_error) {
            ASSERT_TRUE(record.has_value()) << describe(record.error());
            EXPECT_EQ(record->token, "t");
        } else if (const auto* decode = std::get_if<E::Decode>(&c.read_json_error->value)) {
            (void)decode;
            ASSERT_FALSE(record.has_value());
            // Compared by kind and by a part of the message, since the full text also carries a
            // position that would make the rows brittle.
            const auto* got = std::get_if<E::Decode>(&record.error().value);
            ASSERT_NE(got, nullptr) << describe(record.error());
            EXPECT_NE(got->message.find(c.decode_contains), std::string::npos) << got->message;
        } else {
            ASSERT_FALSE(record.has_value());
            EXPECT_EQ(record.error(), *c.read_json_error);
        }
    }
}

TEST(PercentEncode, KeepsUnreservedBytesOnly) {
    // Encoding works on bytes: "é" is two bytes in UTF-8 and gives two escapes. A blank becomes
    // %20 and not "+". The last input needs its explicit length, because its first byte is zero
    // and would end a plain C string.
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"a b+c", "a%20b%2Bc"},
        {"é", "%C3%A9"},
        {"AZaz09-._~", "AZaz09-._~"},
        {"/?&=", "%2F%3F%26%3D"},
        {std::string("\x00\xff", 2), "%00%FF"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(percent_encode(in), out);
}

TEST(Query, PartsInOrderOnlyWhenGiven) {
    struct Case {
        std::optional<std::string_view> prefer;
        std::optional<std::int64_t> id;
        bool fresh;
        std::string expected;
    };
    // Absent and empty differ: nullopt leaves the key out, while "" writes "prefer=". An id of 0
    // or -5 is sent like any other, and a false flag writes nothing. The first part that is
    // written gets "?", whichever it is, and later ones get "&".
    const Case cases[] = {
        {"wg", 12, true, "/nodes?prefer=wg&userServiceId=12&fresh=1"},
        {std::nullopt, 7, false, "/nodes?userServiceId=7"},
        {std::nullopt, std::nullopt, false, "/nodes"},
        {"", std::nullopt, false, "/nodes?prefer="},
        {"a b", -5, false, "/nodes?prefer=a%20b&userServiceId=-5"},
        {std::nullopt, std::nullopt, true, "/nodes?fresh=1"},
        {"a&b=c", 0, false, "/nodes?prefer=a%26b%3Dc&userServiceId=0"},
    };
    for (const auto& c : cases) {
        // The chain ends in a conversion to std::string, so the path is complete before the
        // temporary Query goes away.
        const std::string path = Query("/nodes")
                                     .text("prefer", c.prefer)
                                     .number("userServiceId", c.id)
                                     .flag("fresh", c.fresh);
        EXPECT_EQ(path, c.expected);
    }
    // The queries that leave an empty value out.
    EXPECT_EQ(std::string(Query("/t").text("prefer", non_empty(""))), "/t");
    // non_empty turns both an empty and an absent text into an absent one, so not even the "?" is
    // written.
    EXPECT_EQ(std::string(Query("/t").text("prefer", non_empty(std::nullopt))), "/t");
    EXPECT_EQ(std::string(Query("/t").text("prefer", non_empty("wg"))), "/t?prefer=wg");
}

}  // namespace
}  // namespace velka::api
