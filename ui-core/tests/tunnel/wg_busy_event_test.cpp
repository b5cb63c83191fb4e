/*
 * Emits the busy event three times into a recording app and compares the recorded lines whole.
 * That pins the JSON text itself: the order of the members, null for a missing holder label,
 * escaped quotes in a label, and a negative number of seconds passed through unchanged.
 */
#include "velka/core/tunnel/wg_busy_event.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_app.hpp"

namespace velka::core {
namespace {

TEST(WgBusyEvent, Payload) {
    testing::TestApp t;
    auto a = t.handle();
    emit_wg_busy(a, "Laptop (Linux)", true, 42);
    emit_wg_busy(a, std::nullopt, false, 0);
    emit_wg_busy(a, "\"q\"", false, -1);
    EXPECT_EQ(
        t.recorder.seen(),
        (std::vector<std::string>{
            R"x(event wg:busy {"holderLabel":"Laptop (Linux)","holderStale":true,"freeInSec":42})x",
            R"x(event wg:busy {"holderLabel":null,"holderStale":false,"freeInSec":0})x",
            R"x(event wg:busy {"holderLabel":"\"q\"","holderStale":false,"freeInSec":-1})x"}));
}

}  // namespace
}  // namespace velka::core
