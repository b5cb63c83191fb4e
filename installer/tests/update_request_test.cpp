/*
 * Pins down which argument lists parse_update_request accepts and how debian_version rewrites a
 * version. The first two tests go through the parse helper, and the last feeds debian_version
 * pairs of input and expected text.
 */
#include "velka/installer/update_request.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velka::installer {
namespace {

std::expected<UpdateRequest, std::string> parse(std::vector<std::string_view> args) {
    return parse_update_request(args);
}

TEST(UpdateRequestTest, ReadsTheThreeOptionsInAnyOrder) {
    auto request = parse({"--version", "0.2.33", "--package", "/p/v.deb", "--signature", "U0lH"});
    ASSERT_TRUE(request.has_value()) << request.error();
    EXPECT_EQ(request->package, "/p/v.deb");
    EXPECT_EQ(request->signature, "U0lH");
    EXPECT_EQ(request->version, "0.2.33");
}

TEST(UpdateRequestTest, RefusesEveryOtherCommandLine) {
    // The table below holds views, so this text needs a named object that outlives the loop.
    const std::string long_version(65, '1');
    // The rows with a second --package and with --root still have three options, so counting
    // options would not be enough to refuse them.
    const std::vector<std::vector<std::string_view>> cases{
        {},
        {"--package", "/p", "--signature", "S"},
        {"--package", "/p", "--signature", "S", "--version", "1.0.0", "--extra", "x"},
        {"--package", "/p", "--package", "/q", "--version", "1.0.0"},
        {"--package", "/p", "--signature", "S", "--root", "/"},
        {"--package", "/p", "--signature", "", "--version", "1.0.0"},
        {"--package", "p.deb", "--signature", "S", "--version", "1.0.0"},
        {"--package", "/p", "--signature", "S", "--version", "v1.0.0"},
        {"--package", "/p", "--signature", "S", "--version", "1.0.0;rm"},
        {"--package", "/p", "--signature", "S", "--version", "1.0.0~rc"},
        {"--package", "/p", "--signature", "S", "--version", long_version},
    };
    for (const auto& args : cases) {
        std::string line;
        for (auto a : args) line += std::string(a) + " ";
        EXPECT_FALSE(parse(args).has_value()) << line;
    }
    // The message is checked as well, so that the relative path is known to be the reason for the
    // refusal.
    EXPECT_NE(parse({"--package", "p.deb", "--signature", "S", "--version", "1.0.0"})
                  .error()
                  .find("абсолютным"),
              std::string::npos);
}

TEST(UpdateRequestTest, WritesPreReleasesAsDebianDoes) {
    // Only a hyphen before any plus sign becomes a tilde, and only the first one: "-rc-2" gives
    // "~rc-2", while "+build-7" stays. Debian sorts a tilde before the end of the text, so
    // 0.2.33~rc.1 is older than 0.2.33.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"0.2.33", "0.2.33"},
        {"0.2.33-rc.1", "0.2.33~rc.1"},
        {"0.2.33-rc-2", "0.2.33~rc-2"},
        {"1.0.0+build-7", "1.0.0+build-7"},
        {"1.0.0-rc+build-7", "1.0.0~rc+build-7"},
    };
    for (const auto& [semantic, debian] : cases) EXPECT_EQ(debian_version(semantic), debian);
}

}  // namespace
}  // namespace velka::installer
