#include "velka/core/shell/qr_svg.hpp"

#include <gtest/gtest.h>

#include <regex>

using namespace velka::core;

namespace {

int svg_width(const std::string& svg) {
    std::smatch m;
    EXPECT_TRUE(std::regex_search(svg, m, std::regex(R"re(width="(\d+)" height="(\d+)")re")));
    EXPECT_EQ(m[1], m[2]);
    return std::stoi(m[1]);
}

}  // namespace

TEST(QrSvg, PictureSizeFollowsTheModuleCount) {
    struct {
        std::string text;
        int modules;  // per side, quiet zone included
        int width;
    } cases[] = {
        {"", 21 + 8, 232},                                     // version 1, 8 px modules
        {"https://velka.example/pair?c=123456", 29 + 8, 222},  // version 3, 6 px
        {std::string(2331, 'a'), 177 + 8, 370},                // version 40, 2 px
    };
    for (auto& c : cases) {
        auto svg = qr_svg(c.text);
        ASSERT_TRUE(svg) << svg.error();
        const int w = svg_width(*svg);
        EXPECT_EQ(w, c.width) << c.text.size();
        EXPECT_EQ(w % c.modules, 0);
        EXPECT_NE(svg->find(R"(viewBox="0 0 )" + std::to_string(w) + " " + std::to_string(w)),
                  std::string::npos);
        EXPECT_NE(svg->find(R"(shape-rendering="crispEdges")"), std::string::npos);
        EXPECT_NE(svg->find(R"(fill="#ffffff")"), std::string::npos);
        EXPECT_NE(svg->find(R"(<path fill="#0b0b0c" d="M)"), std::string::npos);
        EXPECT_TRUE(svg->ends_with("</svg>"));
    }
}

TEST(QrSvg, FixedOutputForAKnownText) {
    auto svg = qr_svg("1");
    ASSERT_TRUE(svg);
    // Version 1: the top-left finder's outer ring starts one quiet zone (4 modules of 8 px) in.
    EXPECT_TRUE(svg->starts_with(
        R"(<svg xmlns="http://www.w3.org/2000/svg" version="1.1" width="232" height="232" viewBox="0 0 232 232" shape-rendering="crispEdges"><rect x="0" y="0" width="232" height="232" fill="#ffffff"/><path fill="#0b0b0c" d="M32 32h8v8h-8zM40 32h8v8h-8z)"))
        << svg->substr(0, 400);
}

TEST(QrSvg, TooLongTextGivesTheEncodersError) {
    auto svg = qr_svg(std::string(3000, 'a'));
    ASSERT_FALSE(svg);
    EXPECT_FALSE(svg.error().empty());
}
