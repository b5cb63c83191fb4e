/*
 * Checks the order that decides whether an offered version counts as newer than the current one. A
 * single table drives is_newer_version, with malformed versions on either side expected to give
 * false.
 */
#include "velka/core/updates/version_order.hpp"

#include <gtest/gtest.h>

namespace velka::core {
namespace {

TEST(VersionOrderTest, NewerBySemanticVersionPrecedence) {
    struct Case {
        const char* offered;
        const char* current;
        bool newer;
    };
    // Fields compare as numbers, not text: 0.2.4 is older than 0.2.32 because 4 < 32, and rc.11 is
    // newer than rc.2. Equal versions are not newer. The two long numbers mark the edge of an
    // unsigned 64-bit field: 18446744073709551615 is its largest value, and one more makes the
    // version invalid.
    const Case cases[] = {
        {"0.2.33", "0.2.32", true},
        {"0.10.0", "0.9.9", true},
        {"0.2.4", "0.2.32", false},
        {"0.2.32", "0.2.32", false},
        {"1.0.0", "0.99.99", true},
        {"0.2.33-rc.1", "0.2.32", true},
        {"0.2.32-rc.1", "0.2.32", false},
        {"0.2.32", "0.2.32-rc.1", true},
        {"1.0.0-rc.11", "1.0.0-rc.2", true},
        {"1.0.0-beta", "1.0.0-2", true},  // names rank above numbers
        {"1.0.0-alpha.1", "1.0.0-alpha", true},
        {"0.2.32+build.7", "0.2.32", false},  // build metadata takes no part
        {"18446744073709551615.0.0", "0.2.32", true},
        // Not semantic versions: never newer.
        {"0.2", "0.2.32", false},
        {"v0.2.33", "0.2.32", false},
        {"0.02.33", "0.2.32", false},
        {"0.2.33-", "0.2.32", false},
        {"0.2.33-01", "0.2.32", false},
        {"0.2.33-a..b", "0.2.32", false},
        {"0.2.33+", "0.2.32", false},
        {"0.2.33 ", "0.2.32", false},
        {"18446744073709551616.0.0", "0.2.32", false},
        {"0.2.33/../../x", "0.2.32", false},
        {"", "0.2.32", false},
        {"0.2.33", "garbage", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(is_newer_version(c.offered, c.current), c.newer)
            << c.offered << " vs " << c.current;
}

}  // namespace
}  // namespace velka::core
