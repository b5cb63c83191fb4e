/*
 * Fetches the endpoint list from a backend and checks three effects together: the returned
 * outcome, the list the resolver holds afterwards and the line in the app log. Lists are signed
 * with the test key whose public half the client is given, so a case is accepted or rejected by
 * the same verification that the client applies to any list. Each case starts from the same cached
 * list, which makes it visible whether that list was replaced or kept.
 */
#include "velka/api/endpoints_refresh.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "velka/test_support/backend_world.hpp"

namespace velka::api {
namespace {

using testing::BackendWorld;
using testing::kHostA;
using testing::list_key;
using testing::origin_of;

// Expiry is counted in seconds from now, so -10 gives a correctly signed list that ran out ten
// seconds ago. The hosts are pasted in as raw JSON and must already be valid.
std::string token_for(std::string_view hosts_json, std::int64_t exp_offset = 3600) {
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    return test::sign_jwt_rs256(R"({"alg":"RS256"})",
                                "{\"exp\":" + std::to_string(now + exp_offset) +
                                    ",\"endpoints\":" + std::string(hosts_json) + "}",
                                list_key().private_pem);
}

class EndpointsRefreshTest : public BackendWorld {
  protected:
    void SetUp() override {
        BackendWorld::SetUp();
        // Must be set before a test calls client(), because the options read it at that moment;
        // without it the client gets no key to verify lists with.
        with_list_key_ = true;
    }
};

TEST_F(EndpointsRefreshTest, InstallsOnlyVerifiedListsAndLogsTheVerdict) {
    struct Case {
        const char* name;
        test::Reply reply;
        EndpointsRefresh outcome;
        std::vector<std::string> endpoints;
        const char* log;  // nullptr: nothing logged
    };
    const Case cases[] = {
        {"valid list",
         test::Reply{.body = "{\"token\":\"" + token_for(R"([{"host":"alt.example"}])") + "\"}"},
         EndpointsRefresh::Accepted,
         {"https://alt.example"},
         "backend: endpoints list accepted"},
        {"valid empty list",
         test::Reply{.body = "{\"token\":\"" + token_for("[]") + "\"}"},
         EndpointsRefresh::Accepted,
         {},
         "backend: endpoints list accepted"},
        {"expired list",
         test::Reply{.body =
                         "{\"token\":\"" + token_for(R"([{"host":"alt.example"}])", -10) + "\"}"},
         EndpointsRefresh::Rejected,
         {"https://old.example"},
         "backend: endpoints list REJECTED (bad signature/exp)"},
        {"token is a number",
         test::Reply{.body = R"({"token":5})"},
         EndpointsRefresh::NoList,
         {"https://old.example"},
         nullptr},
        {"no token",
         test::Reply{.body = "{}"},
         EndpointsRefresh::NoList,
         {"https://old.example"},
         nullptr},
        {"not json",
         test::Reply{.body = "{\"token\":\"x\"} trailing"},
         EndpointsRefresh::NoList,
         {"https://old.example"},
         nullptr},
        {"status 404",
         test::Reply{.status = 404, .body = "{\"token\":\"" + token_for("[]") + "\"}"},
         EndpointsRefresh::NoList,
         {"https://old.example"},
         nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Rewritten before each client is built, so a list accepted in one case cannot carry over
        // into the next.
        std::ofstream(resolver_file()) << R"({"cached":["https://old.example"]})";
        auto backend = start_backend();
        backend->on("GET", "/api/v1/velka/config/endpoints", c.reply);
        ApiClient api = client(origin_of(kHostA) + "/api/v1/velka",
                               {test::connect_to(kHostA, backend->port())});
        // The log grows across the cases, so its earlier length is cut off to leave only what this
        // refresh wrote. This works as long as the log stays under the 1 MiB tail that app_log
        // reads.
        const auto log_before = app_log();
        EXPECT_EQ(refresh_endpoints_once(api), c.outcome);
        EXPECT_EQ(api.resolver->endpoints(), c.endpoints);
        const auto logged = app_log().substr(log_before.size());
        if (c.log) {
            EXPECT_NE(logged.find(c.log), std::string::npos) << logged;
        } else {
            // Looks for the words common to both verdict lines, so neither may appear, while
            // unrelated log lines are allowed.
            EXPECT_EQ(logged.find("endpoints list"), std::string::npos) << logged;
        }
        // Stops the test before front() is used on an empty list, and shows that one refresh makes
        // exactly one request.
        ASSERT_EQ(backend->request_count(), 1u);
        const auto request = backend->requests().front();
        EXPECT_EQ(request.target, "/api/v1/velka/config/endpoints?platform=all");
        EXPECT_FALSE(request.has_header("authorization"));
    }
}

}  // namespace
}  // namespace velka::api
