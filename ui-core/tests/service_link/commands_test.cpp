// The service link's commands through the real table, with the system's programs faked.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_commands.hpp"

namespace velka::core {
namespace {

using Argv = std::vector<std::string>;

class ServiceLinkCommandsTest : public testing::CommandTest {};

TEST_F(ServiceLinkCommandsTest, ServiceUnitCommandsRunThroughTheRunner) {
    bool installed = false;
    t_.runner.on_run =
        [&](const Argv& argv) -> std::expected<platform::CaptureResult, std::string> {
        platform::CaptureResult r;
        if (argv[0] == "systemctl") r.status.code = installed ? 0 : 1;
        if (argv[0] == "pkexec") r.status.code = 126;
        return r;
    };
    EXPECT_EQ(call("autostart_status"), CommandResult("false"));
    installed = true;
    EXPECT_EQ(call("autostart_status"), CommandResult("true"));
    // A failure switches the page's setting back: its answer says why.
    EXPECT_EQ(call("uninstall_autostart"),
              CommandResult(std::unexpected(CommandError(
                  ErrorCode::ServiceUnreachable,
                  "Не удалось выключить запуск VPN-службы при загрузке: пароль администратора не "
                  "введён. Повторите и введите пароль в окне запроса."))));
}

}  // namespace
}  // namespace velka::core
