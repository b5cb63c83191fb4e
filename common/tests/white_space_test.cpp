#include "velka/common/white_space.hpp"

#include <gtest/gtest.h>

using velka::common::trim_white_space;

TEST(WhiteSpace, TrimsUnicodeWhiteSpaceAtBothEnds) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"  a b \t\r\n", "a b"},
        {"\u00a0\u3000text\u2028\u0085", "text"},
        {"\u200bx\u200b", "\u200bx\u200b"},  // zero-width space is not white space
        {" \n \t ", ""},
        {"", ""},
        {"\xFF \xFF", "\xFF \xFF"},  // ill-formed ends stay
        {" \xE2\x80", "\xE2\x80"},   // a cut-off sequence is not white space
        {"строка\u2003", "строка"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(trim_white_space(in), out) << in;
}
