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

TEST(WhiteSpace, CollapsesEachRunToOneBlank) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"  a \t\u00a0 b\n", "a b"},
        {"один\u2003\u3000два  три", "один два три"},
        {"\u200bx \u200b", "\u200bx \u200b"},  // zero-width space is not white space
        {" \n \t ", ""},
        {"", ""},
        {"\xFF  \xE2\x80", "\xFF \xE2\x80"},  // ill-formed bytes are copied
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(velka::common::collapse_white_space(in), out) << in;
}
