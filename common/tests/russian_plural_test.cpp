/*
 * Checks which of three Russian noun forms goes with a count, over a table of counts.
 */
#include "velka/common/russian_plural.hpp"

#include <gtest/gtest.h>

using velka::common::russian_plural;

TEST(RussianPlural, FormFollowsTheLastDigits) {
    // 11, 12, 14 and 111 take the third form although 1, 21 and 2 do not, so the last digit alone
    // does not decide.
    const std::pair<std::uint64_t, std::string_view> cases[] = {
        {0, "доменов"},   {1, "домен"},    {2, "домена"},        {3, "домена"},   {4, "домена"},
        {5, "доменов"},   {11, "доменов"}, {12, "доменов"},      {14, "доменов"}, {15, "доменов"},
        {21, "домен"},    {22, "домена"},  {25, "доменов"},      {101, "домен"},  {111, "доменов"},
        {112, "доменов"}, {1021, "домен"}, {1000000, "доменов"},
    };
    for (const auto& [n, form] : cases)
        EXPECT_EQ(russian_plural(n, "домен", "домена", "доменов"), form) << n;
}
