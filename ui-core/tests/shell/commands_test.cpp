// The shell's commands through the real table, in process, with the program runner faked.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>

#include "test_commands.hpp"
#include "velka/common/log_store.hpp"
#include "velka/core/shell/deep_link.hpp"

namespace velka::core {
namespace {

class ShellCommandsTest : public testing::CommandTest {};

TEST_F(ShellCommandsTest, OpenExternalRefusesAllButWebAddresses) {
    // A bare host without a scheme, an option-like word, the client's own scheme and an https
    // address with a space in its host are refused alike.
    for (const char* url :
         {"file:///etc/passwd", "/etc/passwd", "javascript:alert(1)", "velkavpn://auth?token=x",
          "--help", "", "example.com", "ftp://example.com/", "https://exa mple.com/"}) {
        const auto r = call("open_external", fmt::format(R"({{"url":"{}"}})", url));
        ASSERT_FALSE(r.has_value()) << url;
        EXPECT_NE(r.error().message.find("http"), std::string::npos) << r.error();
    }
    EXPECT_TRUE(t_.runner.spawned().empty()) << "nothing was started";

    // A web address goes to xdg-open as one argument; its failure is the reply.
    const auto r = call("open_external", R"({"url":"HTTPS://example.com/pay?a=1&b=2"})");
    ASSERT_EQ(t_.runner.spawned().size(), 1u);
    // The scheme is lowered to https, while the path and the query with its & arrive unchanged in
    // a single argv element.
    EXPECT_EQ(t_.runner.spawned()[0].argv,
              (std::vector<std::string>{"xdg-open", "https://example.com/pay?a=1&b=2"}));
    // The fake has no scripted spawn, so it records the argv and then fails; the reply puts the
    // program's name before that error.
    EXPECT_EQ(r, CommandResult(std::unexpected("xdg-open: spawn not scripted")));
}

TEST_F(ShellCommandsTest, OneLineReplies) {
    EXPECT_EQ(call("app_version"), CommandResult("\"0.2.32\""));
    EXPECT_EQ(call("backend_origin"), CommandResult("\"https://api.velka-vpn.example\""));

    EXPECT_EQ(call("take_pending_deeplink"), CommandResult("null"));
    auto a = t_.handle();
    // The quote inside the token shows that the reply is escaped as JSON, and the second take
    // gives null because the first one emptied the slot.
    handle_deep_link(a, "velkavpn://auth?token=a\"b");
    EXPECT_EQ(call("take_pending_deeplink"), CommandResult(R"("a\"b")"));
    EXPECT_EQ(call("take_pending_deeplink"), CommandResult("null"));
}

TEST_F(ShellCommandsTest, ListLogs) {
    EXPECT_EQ(call("list_logs"), CommandResult("[]"));
    common::write_log_line("app", "x");
    EXPECT_EQ(call("list_logs"), CommandResult(R"(["app"])"));
}

TEST_F(ShellCommandsTest, ShellReplies) {
    std::ofstream(common::log_file_path("app")) << "line\n";
    EXPECT_EQ(call("read_log", R"({"name":"app"})"), CommandResult(R"("line\n")"));
    // A name with a path in it yields an empty string, even though the log named app exists.
    EXPECT_EQ(call("read_log", R"({"name":"../app"})"), CommandResult(R"("")"));
    EXPECT_TRUE(call("get_brand").value_or("").starts_with(R"({"brand":)"));
    EXPECT_TRUE(call("qr_svg", R"({"text":"hi"})").value_or("").starts_with(R"("<svg )"));
    // A QR code holds at most 2953 bytes in byte mode, which lower-case letters need, so 3000 of
    // them cannot be encoded and the command must fail.
    EXPECT_FALSE(call("qr_svg", R"({"text":")" + std::string(3000, 'a') + "\"}"));
}

TEST_F(ShellCommandsTest, StartAtLoginFailureIsTheReply) {
    // A regular file at this path keeps the folder from being created, whatever rights the user
    // running the test has.
    std::ofstream(t_.dir.path / "autostart") << "a file where the folder should be";
    const auto r = call("app_autostart_set", R"({"enable":true})");
    ASSERT_FALSE(r.has_value());
    // What happened and what to do, then the system's reason.
    const std::string& text = r.error().message;
    EXPECT_TRUE(
        text.starts_with("Не удалось включить запуск Velka VPN при входе в систему. "
                         "Проверьте, что папка ~/.config/autostart доступна для записи"))
        << text;
    EXPECT_NE(text.find("Подробности: "), std::string::npos) << text;
    EXPECT_NE(text.find("os error"), std::string::npos) << text;
    EXPECT_EQ(call("app_autostart_status"), CommandResult("false"));
}

}  // namespace
}  // namespace velka::core
