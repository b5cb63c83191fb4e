/*
 * Checks that read_log answers with a log's text or with nothing, and that brand_reply writes its
 * JSON in a fixed order.
 */
#include "velka/core/shell/shell_replies.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "temp_dir.hpp"
#include "velka/common/log_store.hpp"

using namespace velka::core;

TEST(ShellReplies, ReadLogChecksTheNameBeforeReading) {
    velka::core::testing::TempProductDir dir;
    std::ofstream(velka::common::log_file_path("app")) << "app line\n";
    std::ofstream(dir.product() / "secret.log") << "outside\n";
    struct {
        const char* name;
        const char* text;
    } cases[] = {
        {"app", "app line\n"}, {"missing_log-1", ""}, {"../secret", ""},
        {"app.log", ""},       {"a\\b", ""},          {"прил", ""},
    };
    // A refused name and a log that does not exist both read as empty text.
    for (auto& c : cases) EXPECT_EQ(read_log(c.name), c.text) << c.name;
}

TEST(ShellReplies, BrandReplyKeepsOrder) {
    // k2 stands before k1, so a reply that sorted the pins would fail.
    velka::common::BrandConfig b{
        "velka", "Velka VPN", "#112233", "https://h/api", {"h", {"k2", "k1"}}};
    EXPECT_EQ(brand_reply(b),
              R"({"brand":"velka","app_name":"Velka VPN","primary_color":"#112233",)"
              R"("api_base":"https://h/api","pins":{"host":"h","spki":["k2","k1"]}})");
}
