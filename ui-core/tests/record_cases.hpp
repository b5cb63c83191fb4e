#pragma once

// Table tests of records: a reply body decoded as a record and handed on as the client hands it
// (a page form, or the record written again), or the decode message. Header-only, for the tests of
// every area.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "velka/common/json.hpp"

namespace velka::core::testing {

// Turns a body into what the client hands on, or into "ERR " and the decode message without its
// position.
using Pipeline = std::function<std::string(std::string_view)>;

inline std::string without_position(const std::string& message) {
    const auto at = message.rfind(" at line ");
    return at == std::string::npos ? message : message.substr(0, at);
}

template <class R, class F>
Pipeline via(F to_front) {
    return [to_front](std::string_view body) -> std::string {
        auto record = common::json::decode<R>(body);
        if (!record) return "ERR " + without_position(record.error().message);
        return common::json::encode(to_front(std::move(*record)));
    };
}

template <class R>
Pipeline itself() {
    return via<R>([](R r) { return r; });
}

struct RecordCase {
    std::string_view what;
    Pipeline pipeline;
    std::string_view body;
    // The exact output, or "ERR " and the start of the decode message.
    std::string_view expected;
};

inline void check(const RecordCase& c) {
    const std::string got = c.pipeline(c.body);
    if (c.expected.starts_with("ERR ")) {
        EXPECT_TRUE(got.starts_with(c.expected)) << c.what << "\n  got: " << got;
    } else {
        EXPECT_EQ(got, c.expected) << c.what;
    }
}

}  // namespace velka::core::testing
