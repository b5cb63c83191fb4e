// The client services' commands through the real table, in process, with programs faked.

#include <gtest/gtest.h>

#include <fstream>

#include "test_app.hpp"
#include "velka/common/log_store.hpp"
#include "velka/core/commands.hpp"
#include "velka/core/credentials.hpp"

namespace velka::core {
namespace {

using Argv = std::vector<std::string>;

class ClientServiceCommands : public ::testing::Test {
  protected:
    // Sends one command through the table and returns its reply. Queued tasks are run here, after
    // the dispatch, so a command that answers from a task has done so before the reply is read. A
    // name the table does not accept fails the test, and a command that never answers gives the
    // error "<no reply>" rather than a hang.
    CommandResult call(std::string_view name, std::string_view args = "{}") {
        auto a = t_.handle();
        std::optional<CommandResult> reply;
        EXPECT_TRUE(table_.dispatch(a, name, testing::call_args(args), [&](CommandResult r) {
            reply = std::move(r);
        })) << name;
        t_.tasks.run_all();
        return reply.value_or(std::unexpected("<no reply>"));
    }

    testing::TestApp t_;
    const CommandTable table_ = build_command_table();
};

TEST_F(ClientServiceCommands, LoginsAndSignOut) {
    // With nothing stored, both commands succeed with a JSON null rather than fail.
    EXPECT_EQ(call("get_login"), CommandResult("null"));
    EXPECT_EQ(call("get_remembered"), CommandResult("null"));
    ASSERT_TRUE(save_credentials(*t_.credentials, "me@x", "pw"));
    ASSERT_TRUE(save_remembered_login(*t_.credentials, "me@x", "pw"));
    ASSERT_TRUE(save_device_token(*t_.credentials, "jwt"));
    // The state was built before the token was stored, so its slot has to be set by hand.
    t_.state->session_token_slot.set("jwt");
    EXPECT_EQ(call("get_login"), CommandResult(R"("me@x")"));
    EXPECT_EQ(call("get_remembered"), CommandResult(R"({"login":"me@x","password":"pw"})"));
    EXPECT_EQ(call("logout"), CommandResult("null"));
    EXPECT_EQ(t_.state->session_token_slot.get(), std::nullopt);
    EXPECT_EQ(call("get_login"), CommandResult("null"));
    // Signing out clears the session token and the current login but leaves the remembered one.
    EXPECT_EQ(call("get_remembered"), CommandResult(R"({"login":"me@x","password":"pw"})"));
}

TEST_F(ClientServiceCommands, ShellReplies) {
    std::ofstream(common::log_file_path("app")) << "line\n";
    EXPECT_EQ(call("read_log", R"({"name":"app"})"), CommandResult(R"("line\n")"));
    // A name with a path in it gets an empty text as a successful reply, neither an error nor the
    // line written above.
    EXPECT_EQ(call("read_log", R"({"name":"../app"})"), CommandResult(R"("")"));
    EXPECT_TRUE(call("get_brand").value_or("").starts_with(R"({"brand":)"));
    EXPECT_TRUE(call("qr_svg", R"({"text":"hi"})").value_or("").starts_with(R"("<svg )"));
    // A QR code holds at most 2953 bytes, so 3000 characters cannot fit and the command must reply
    // with an error.
    EXPECT_FALSE(call("qr_svg", R"({"text":")" + std::string(3000, 'a') + "\"}"));
    const auto processes = call("list_processes");
    ASSERT_TRUE(processes);
    EXPECT_TRUE(processes->starts_with(R"([{"name":)")) << processes->substr(0, 100);
}

TEST_F(ClientServiceCommands, ServiceUnitCommandsRunThroughTheRunner) {
    bool installed = false;
    // `installed` is captured by reference, so changing it below changes what the next systemctl
    // call reports without replacing the fake.
    t_.runner.on_run =
        [&](const Argv& argv) -> std::expected<platform::CaptureResult, std::string> {
        platform::CaptureResult r;
        if (argv[0] == "systemctl") r.status.code = installed ? 0 : 1;
        // pkexec exits with 126 when the person dismisses the password prompt; the uninstall must
        // turn that into the refusal message expected below.
        if (argv[0] == "pkexec") r.status.code = 126;
        return r;
    };
    EXPECT_EQ(call("autostart_status"), CommandResult("false"));
    installed = true;
    EXPECT_EQ(call("autostart_status"), CommandResult("true"));
    EXPECT_EQ(call("uninstall_autostart"),
              CommandResult(std::unexpected("запрос прав администратора отклонён")));
}

}  // namespace
}  // namespace velka::core
