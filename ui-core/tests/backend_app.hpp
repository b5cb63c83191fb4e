#pragma once

// A real AppState in a temporary product folder, with the in-memory credential store, whose
// backend client reaches HTTPS test backends on loopback: `builtin_` under the built-in host and
// `other_` under a second host, tried first once it is remembered as the last good origin.
// Compiled once, into the velka_core_testing library.

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "test_app.hpp"
#include "velka/test_support/backend_world.hpp"

namespace velka::core::testing {

inline const std::string kBasePath = "/api/v1/velka";

class BackendAppTest : public api::testing::BackendWorld {
  protected:
    void SetUp() override;

    // A fresh app: its own product folder, credential store and slots.
    std::unique_ptr<TestApp> make_app(
        std::chrono::milliseconds request_timeout = std::chrono::seconds(5));

    // Opens a kept connection to each backend, so that a timed request waits only for its answer
    // even on a loaded machine.
    static void warm_up(const AppState& state);

    // Makes `other_` the first origin tried and the built-in one the second, both warmed up.
    static void try_other_first(const AppState& state);

    // "METHOD target" of every request a backend got since `from`, the target after the base
    // path; warm-ups left out.
    static std::vector<std::string> sent(const test::TestBackend& backend, std::size_t from = 0);

    std::unique_ptr<test::TestBackend> builtin_;
    std::unique_ptr<test::TestBackend> other_;
};

}  // namespace velka::core::testing
