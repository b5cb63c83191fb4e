// The shell's commands through the real table, in process, with the program runner faked.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>

#include "test_app.hpp"
#include "velka/common/log_store.hpp"
#include "velka/core/commands.hpp"
#include "velka/core/credentials.hpp"
#include "velka/core/deep_link.hpp"
#include "velka/core/local_files.hpp"
#include "velka/platform/atomic_file.hpp"

namespace velka::core {
namespace {

// Gives a test a fresh app and command table; call() runs one command and hands back its reply.
// Calls within one test share the app's state, so their order matters.
class ShellCommandsTest : public ::testing::Test {
  protected:
    CommandResult call(std::string_view name, std::string_view args = "{}") {
        auto a = t_.handle();
        std::optional<CommandResult> reply;
        // The callback writes to a local, so the reply must arrive before dispatch returns.
        EXPECT_TRUE(table_.dispatch(a, name, testing::call_args(args), [&](CommandResult r) {
            reply = std::move(r);
        })) << name;
        EXPECT_TRUE(reply.has_value()) << name << " runs on the calling thread";
        // A missing reply becomes an error value, so the test goes on without reading an empty
        // optional.
        return reply.value_or(std::unexpected("<no reply>"));
    }

    testing::TestApp t_;
    const CommandTable table_ = build_command_table();
};

TEST_F(ShellCommandsTest, OpenExternalRefusesAllButWebAddresses) {
    // The last one has the right scheme and is refused for the space in its host.
    for (const char* url :
         {"file:///etc/passwd", "/etc/passwd", "javascript:alert(1)", "velkavpn://auth?token=x",
          "--help", "", "example.com", "ftp://example.com/", "https://exa mple.com/"}) {
        // The url is pasted in unescaped, so an entry with a quote or backslash would break the
        // JSON.
        const auto r = call("open_external", fmt::format(R"({{"url":"{}"}})", url));
        ASSERT_FALSE(r.has_value()) << url;
        EXPECT_NE(r.error().find("http"), std::string::npos) << r.error();
    }
    EXPECT_TRUE(t_.runner.spawned().empty()) << "nothing was started";

    // A web address goes to xdg-open as one argument; its failure is the reply.
    const auto r = call("open_external", R"({"url":"HTTPS://example.com/pay?a=1&b=2"})");
    ASSERT_EQ(t_.runner.spawned().size(), 1u);
    // The scheme arrives in lower case, and the & needs no quoting because argv is a list, not a
    // shell line.
    EXPECT_EQ(t_.runner.spawned()[0].argv,
              (std::vector<std::string>{"xdg-open", "https://example.com/pay?a=1&b=2"}));
    EXPECT_EQ(r, CommandResult(std::unexpected("xdg-open: spawn not scripted")));
}

TEST_F(ShellCommandsTest, AuthStateNeedsATokenOrStoredLogin) {
    EXPECT_EQ(call("auth_state"), CommandResult("false"));
    ASSERT_TRUE(save_credentials(*t_.credentials, "user@example.com", "pw").has_value());
    EXPECT_EQ(call("auth_state"), CommandResult("true")) << "no network call is needed";
    // The stored login is removed before the token is set, so each is shown to be enough alone.
    ASSERT_TRUE(delete_credentials(*t_.credentials).has_value());
    t_.state->session_token_slot.set("token");
    EXPECT_EQ(call("auth_state"), CommandResult("true"));
}

TEST_F(ShellCommandsTest, OneLineReplies) {
    EXPECT_EQ(call("app_version"), CommandResult("\"0.2.32\""));
    EXPECT_EQ(call("backend_origin"), CommandResult("\"https://api.velka-vpn.example\""));

    EXPECT_EQ(call("stop_speedtest"), CommandResult("null"));
    EXPECT_TRUE(t_.state->speedtest_stop->load());

    EXPECT_EQ(call("take_pending_deeplink"), CommandResult("null"));
    auto a = t_.handle();
    // The token waits until it is taken, and taking it clears it: the second take gives null. Its
    // quote comes back escaped, as the reply is JSON.
    handle_deep_link(a, "velkavpn://auth?token=a\"b");
    EXPECT_EQ(call("take_pending_deeplink"), CommandResult(R"("a\"b")"));
    EXPECT_EQ(call("take_pending_deeplink"), CommandResult("null"));
}

TEST_F(ShellCommandsTest, ListLogs) {
    EXPECT_EQ(call("list_logs"), CommandResult("[]"));
    common::write_log_line("app", "x");
    EXPECT_EQ(call("list_logs"), CommandResult(R"(["app"])"));
}

TEST_F(ShellCommandsTest, SplitConfigIsStoredUnchanged) {
    struct Case {
        std::string args;
        std::string stored;
    };
    // The JSON string's own escapes are undone, but the text inside is not parsed as JSON, so off
    // is accepted and spaces and line breaks survive.
    const Case cases[] = {
        {R"({"json":""})", ""},
        {R"({"json":"off"})", "off"},
        {R"({"json":" {\"mode\": \"exclude\",\n \"apps\":[\"é\"]} "})",
         " {\"mode\": \"exclude\",\n \"apps\":[\"é\"]} "},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(call("save_split_config", c.args), CommandResult("null")) << c.args;
        EXPECT_EQ(platform::read_file(split_config_path(), 1 << 16), c.stored);
    }
}

TEST_F(ShellCommandsTest, StartAtLoginFailureIsTheReply) {
    // A plain file in the folder's place makes the write fail whatever rights the user has.
    std::ofstream(t_.dir.path / "autostart") << "a file where the folder should be";
    const auto r = call("app_autostart_set", R"({"enable":true})");
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().find("os error"), std::string::npos) << r.error();
    // A failed switch-on must not be reported as on.
    EXPECT_EQ(call("app_autostart_status"), CommandResult("false"));
}

}  // namespace
}  // namespace velka::core
