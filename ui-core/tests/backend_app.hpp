#pragma once

// A real AppState in a temporary product folder, with the in-memory credential store, whose
// backend client reaches HTTPS test backends on loopback: `builtin_` under the built-in host and
// `other_` under a second host, tried first once it is remembered as the last good origin.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "backend_world.hpp"
#include "test_app.hpp"

namespace velka::core::testing {

inline const std::string kBasePath = "/api/v1/velka";

class BackendAppTest : public api::testing::BackendWorld {
  protected:
    void SetUp() override {
        BackendWorld::SetUp();
        builtin_ = start_backend();
        other_ = start_backend();
    }

    // A fresh app: its own product folder, credential store and slots.
    std::unique_ptr<TestApp> make_app(
        std::chrono::milliseconds request_timeout = std::chrono::seconds(5)) {
        AppStateOptions o;
        o.brand_toml =
            "brand = \"velka\"\napp_name = \"Velka VPN\"\nprimary_color = \"#0EA5B7\"\n"
            "api_base = \"" +
            api::testing::origin_of(api::testing::kHostA) + kBasePath + "\"\n[pins]\nhost = \"" +
            api::testing::kHostA + "\"\nspki = [\"" + chain_.intermediate.pin + "\"]\n";
        o.api_options = options({test::connect_to(api::testing::kHostA, builtin_->port()),
                                 test::connect_to(api::testing::kHostB, other_->port())});
        o.api_options.http.request_timeout = request_timeout;
        return std::make_unique<TestApp>(std::move(o));
    }

    // Opens a kept connection to each backend, so that a timed request waits only for its answer
    // even on a loaded machine.
    static void warm_up(const AppState& state) {
        for (const auto& host : {api::testing::kHostA, api::testing::kHostB}) {
            api::HttpRequest warm{.url = api::testing::origin_of(host) + "/warm",
                                  .timeout = std::chrono::seconds(20)};
            EXPECT_TRUE(state.api.http->send(warm)) << host;
        }
    }

    // Makes `other_` the first origin tried and the built-in one the second, both warmed up.
    static void try_other_first(const AppState& state) {
        state.api.resolver->mark_good(api::testing::origin_of(api::testing::kHostB));
        warm_up(state);
    }

    // "METHOD target" of every request a backend got since `from`, the target after the base
    // path; warm-ups left out.
    static std::vector<std::string> sent(const test::TestBackend& backend, std::size_t from = 0) {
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

    std::unique_ptr<test::TestBackend> builtin_;
    std::unique_ptr<test::TestBackend> other_;
};

}  // namespace velka::core::testing
