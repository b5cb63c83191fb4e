#include <gtest/gtest.h>

#include "gtk/desktop_notifications.hpp"

namespace velka::app {
namespace {

TEST(DesktopNotice, BodyStaysPlainText) {
    const std::string body = R"(<a href="https://x">link</a> <img src="y"/> & <b>'b'</b>)";
    EXPECT_EQ(plain_notice_body(body, false), body);
    EXPECT_EQ(plain_notice_body(body, true),
              "&lt;a href=&quot;https://x&quot;&gt;link&lt;/a&gt; &lt;img src=&quot;y&quot;/&gt; "
              "&amp; &lt;b&gt;&apos;b&apos;&lt;/b&gt;");
    EXPECT_EQ(plain_notice_body("Ответ поддержки", true), "Ответ поддержки");
    EXPECT_EQ(plain_notice_body(std::string_view("a\0b", 3).substr(0, 1), true), "a");
}

}  // namespace
}  // namespace velka::app
