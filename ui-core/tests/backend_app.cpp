/*
 * Builds apps whose backend client talks to two local test backends, and turns what a backend
 * received into short text a test can compare. SetUp must have run before make_app, which needs
 * both backends' ports and the test chain's pin.
 */
#include "backend_app.hpp"

#include <utility>

namespace velka::core::testing {

void BackendAppTest::SetUp() {
    BackendWorld::SetUp();
    builtin_ = start_backend();
    other_ = start_backend();
}

std::unique_ptr<TestApp> BackendAppTest::make_app(std::chrono::milliseconds request_timeout) {
    AppStateOptions o;
    o.brand_toml =
        "brand = \"velka\"\napp_name = \"Velka VPN\"\nprimary_color = \"#0EA5B7\"\n"
        "api_base = \"" +
        api::testing::origin_of(api::testing::kHostA) + kBasePath + "\"\n[pins]\nhost = \"" +
        api::testing::kHostA + "\"\nspki = [\"" + chain_.intermediate.pin + "\"]\n";
    // Host A leads to `builtin_` and host B to `other_`, while URLs keep the host names.
    o.api_options = options({test::connect_to(api::testing::kHostA, builtin_->port()),
                             test::connect_to(api::testing::kHostB, other_->port())});
    o.api_options.http.request_timeout = request_timeout;
    return std::make_unique<TestApp>(std::move(o));
}

void BackendAppTest::warm_up(const AppState& state) {
    for (const auto& host : {api::testing::kHostA, api::testing::kHostB}) {
        // Has its own 20 second limit, since a test may give the app a request_timeout too short
        // for opening a connection.
        api::HttpRequest warm{.url = api::testing::origin_of(host) + "/warm",
                              .timeout = std::chrono::seconds(20)};
        EXPECT_TRUE(state.api.http->send(warm)) << host;
    }
}

void BackendAppTest::try_other_first(const AppState& state) {
    state.api.resolver->mark_good(api::testing::origin_of(api::testing::kHostB));
    warm_up(state);
}

// `from` indexes the raw request list, warm-ups included, so take it from requests().size(), not
// from the size of an earlier result. A GET of /api/v1/velka/me comes out as "GET /me"; a target
// outside the base path stays whole.
std::vector<std::string> BackendAppTest::sent(const test::TestBackend& backend, std::size_t from) {
    std::vector<std::string> out;
    const auto requests = backend.requests();
    for (std::size_t i = from; i < requests.size(); ++i) {
        const auto& r = requests[i];
        if (r.path == "/warm") continue;
        std::string target = r.target;
        if (target.starts_with(kBasePath)) target.erase(0, kBasePath.size());
        out.push_back(r.method + " " + target);
    }
    return out;
}

}  // namespace velka::core::testing
