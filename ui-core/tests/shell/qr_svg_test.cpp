/*
 * Checks the SVG picture that qr_svg makes from a text: its size, fixed pieces of its markup, and
 * the error for a text that is too long. svg_width reads the side back out of the markup, and the
 * table test compares it with the module count.
 */
#include "velka/core/shell/qr_svg.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <string>

using namespace velka::core;

namespace {

// W of the first `width="W" height="H"`, whose H must be W too.
int svg_width(const std::string& svg) {
    // A match not followed by digits, the text between the two numbers and more digits is passed
    // over, and the search resumes one character further on.
    for (auto at = svg.find("width=\""); at != std::string::npos;
         at = svg.find("width=\"", at + 1)) {
        std::size_t p = at + 7;
        // Moves p past the digits it returns, so the width must be read before the height.
        const auto number = [&] {
            const std::size_t from = p;
            while (p < svg.size() && std::isdigit(static_cast<unsigned char>(svg[p]))) ++p;
            return svg.substr(from, p - from);
        };
        const std::string width = number();
        if (width.empty() || svg.compare(p, 10, "\" height=\"") != 0) continue;
        p += 10;
        const std::string height = number();
        if (height.empty() || svg.compare(p, 1, "\"") != 0) continue;
        EXPECT_EQ(width, height);
        return std::stoi(width);
    }
    ADD_FAILURE() << "no width and height in " << svg.substr(0, 200);
    return -1;
}

}  // namespace

TEST(QrSvg, PictureSizeFollowsTheModuleCount) {
    struct {
        std::string text;
        int modules;  // per side, quiet zone included
        // A QR code of version v has 17 + 4v modules per side: 21, 29 and 177 here. With the quiet
        // zone that gives 29 * 8 = 232, 37 * 6 = 222 and 185 * 2 = 370 px.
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
    // Version 40 holds at most 2953 bytes, at the lowest error correction, so 3000 fit no QR code.
    auto svg = qr_svg(std::string(3000, 'a'));
    ASSERT_FALSE(svg);
    EXPECT_FALSE(svg.error().empty());
}
