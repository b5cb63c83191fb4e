/*
 * Pins down the texts and command lines by which the service is registered, and the choice between
 * systemctl, pkexec and a refusal. The text tests compare generated systemd units, PowerShell
 * scripts and schtasks arguments as strings and run none of them. Quoting matters throughout,
 * because the same kind of path goes into formats with different escape rules. The last test hands
 * in a fake runner that records commands, and a marker path whose existence stands for a running
 * systemd.
 */
#include "velka/platform/service_installation.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "velka/platform/testing/fake_process_runner.hpp"
#include "velka/test_support/temp_dir.hpp"

using namespace velka::platform;
namespace fs = std::filesystem;

TEST(ServiceInstallationText, UnitRunsTheServiceByItsQuotedPath) {
    struct {
        const char* path;
        // Raw strings, so the backslashes are part of the unit. Inside the quotes a backslash goes
        // before " and \, while % and $ are doubled because systemd would expand them:
        // /opt/100%/$HOME becomes /opt/100%%/$$HOME.
        const char* exec_start;
    } cases[] = {
        {"/opt/velka/velka-vpn-service", R"(ExecStart="/opt/velka/velka-vpn-service")"},
        {"/opt/Velka VPN/it's \"x\"\\", R"(ExecStart="/opt/Velka VPN/it's \"x\"\\")"},
        {"/opt/100%/$HOME", R"(ExecStart="/opt/100%%/$$HOME")"},
    };
    for (auto& c : cases) {
        auto unit = systemd_unit_text(c.path, 1000);
        ASSERT_TRUE(unit) << c.path;
        // The newline in the search proves that nothing follows the closing quote on that line.
        EXPECT_NE(unit->find(std::string(c.exec_start) + "\n"), std::string::npos) << *unit;
        EXPECT_NE(unit->find("Environment=VELKA_CLIENT_UID=1000\n"), std::string::npos);
        EXPECT_NE(unit->find("WantedBy=multi-user.target\n"), std::string::npos);
        EXPECT_NE(unit->find("KillMode=mixed\n"), std::string::npos);
        EXPECT_NE(unit->find("LimitNOFILE=65536\n"), std::string::npos);
    }
    // The line break would end ExecStart and turn the rest of the path into a directive of its
    // own, so no unit is made.
    const auto injected = systemd_unit_text("/opt/a\nExecStartPre=/bin/evil", 0);
    ASSERT_FALSE(injected);
    EXPECT_EQ(injected.error().kind, ElevationError::Kind::UnsafeProgramPath);
}

TEST(ScheduledTaskText, ScriptFileStopsOnErrorsAndDeletesItself) {
    // In single-quoted PowerShell text only the quote needs care and is doubled: O'Neil becomes
    // O''Neil. The removal carries its own SilentlyContinue, which overrides the Stop set at the
    // top, so a failed delete does not turn into a script error.
    EXPECT_EQ(elevated_powershell_file("Do-It", R"(C:\Users\O'Neil\AppData\Local\Temp\s.ps1)"),
              "$ErrorActionPreference='Stop'\r\nDo-It\r\nRemove-Item -LiteralPath "
              "'C:\\Users\\O''Neil\\AppData\\Local\\Temp\\s.ps1' -Force -ErrorAction "
              "SilentlyContinue\r\n");
    // This is a process command line and not script text, so the path stands in double quotes and
    // its backslashes stay single.
    EXPECT_EQ(elevated_powershell_parameters(R"(C:\T\s.ps1)"),
              R"(-NoProfile -ExecutionPolicy Bypass -WindowStyle Hidden -File "C:\T\s.ps1")");
}

TEST(ScheduledTaskText, InstallScriptRegistersTheLogOnTask) {
    // The program path is single-quoted and taken literally, while the user is double-quoted so
    // that PowerShell fills in the variables when the script runs. The zero time span lifts the
    // run time limit, -Force replaces a task of the same name, and the last line starts the task
    // without waiting for the next log-on.
    const std::string expected =
        "$act = New-ScheduledTaskAction -Execute 'C:\\Program "
        "Files\\Velka''s\\velka-vpn-service.exe'\r\n"
        "$trg = New-ScheduledTaskTrigger -AtLogOn -User \"$env:USERDOMAIN\\$env:USERNAME\"\r\n"
        "$set = New-ScheduledTaskSettingsSet -AllowStartIfOnBatteries -DontStopIfGoingOnBatteries "
        "-ExecutionTimeLimit ([TimeSpan]::Zero) -StartWhenAvailable -MultipleInstances "
        "IgnoreNew\r\n"
        "$prn = New-ScheduledTaskPrincipal -UserId \"$env:USERDOMAIN\\$env:USERNAME\" -LogonType "
        "Interactive -RunLevel Highest\r\n"
        "Register-ScheduledTask -TaskName 'VelkaVPNService' -Action $act -Trigger $trg -Settings "
        "$set -Principal $prn -Force | Out-Null\r\n"
        "Start-ScheduledTask -TaskName 'VelkaVPNService'";
    EXPECT_EQ(install_task_script(R"(C:\Program Files\Velka's\velka-vpn-service.exe)"), expected);
    EXPECT_EQ(uninstall_task_script(), "schtasks /Delete /TN 'VelkaVPNService' /F");
}

TEST(ScheduledTaskText, NamesAndArguments) {
    using std::chrono::system_clock;
    // The name carries the full nanosecond count since the epoch, so two scripts written at
    // different moments get different names.
    EXPECT_EQ(autostart_script_name(
                  system_clock::time_point(std::chrono::nanoseconds(1700000000123456789LL))),
              "velka-vpn-autostart-1700000000123456789.ps1");
    // A clock before the epoch is clamped: minus five seconds gives 0, and no minus sign gets into
    // the name.
    EXPECT_EQ(autostart_script_name(system_clock::time_point(std::chrono::seconds(-5))),
              "velka-vpn-autostart-0.ps1");
    EXPECT_EQ(schtasks_query_args(),
              (std::vector<std::string>{"schtasks", "/Query", "/TN", "VelkaVPNService"}));
    EXPECT_EQ(schtasks_run_args(),
              (std::vector<std::string>{"schtasks", "/Run", "/TN", "VelkaVPNService"}));
}

// Without a running systemd every step through the package's unit says so before anything runs,
// and a start of the registered service runs nothing; a build that is not installed still goes
// through pkexec. With systemd up the same steps reach systemctl.
TEST(ServiceInstallation, WithoutRunningSystemdThePackagesStepsSaySoAndRunNothing) {
    velka::test::TempDir dir;
    const auto units = dir.path / "units";
    fs::create_directories(units);
    // An empty file is enough: its presence among the units, not its content, makes the package
    // count as installed.
    std::ofstream(units / kPackagedUnit) << "";
    for (const bool running : {false, true}) {
        SCOPED_TRACE(running ? "systemd running" : "no systemd");
        FakeProcessRunner runner;
        // dir.path exists and so stands for a running systemd. The other path is never created.
        const auto marker = running ? dir.path : dir.path / "run-systemd-system";
        auto system = make_service_installation(runner, std::chrono::seconds(1), {units}, marker);
        // All three calls are made, in this order, while the list is built, before the first
        // result is checked.
        for (const auto& step :
             {system->install({}), system->uninstall(), system->start_packaged()}) {
            if (running) {
                EXPECT_TRUE(step) << static_cast<int>(step.error().kind);
            } else {
                ASSERT_FALSE(step);
                EXPECT_EQ(step.error().kind, ElevationError::Kind::SystemdMissing);
            }
        }
        system->start_registered();
        // The three steps and the start above add up to four recorded runs. Without systemd there
        // must be none.
        EXPECT_EQ(runner.runs().size(), running ? 4u : 0u);
    }
    // A build that is not installed, without systemd: its start goes through pkexec as before.
    fs::remove(units / kPackagedUnit);
    FakeProcessRunner runner;
    auto system = make_service_installation(runner, std::chrono::seconds(1), {units},
                                            dir.path / "run-systemd-system");
    system->start_registered();
    EXPECT_TRUE(runner.runs().empty());
    (void)system->start_elevated("/usr/lib/velka-vpn/velka-vpn-service", {});
    // The result of the start is ignored on purpose: what counts is that exactly one command was
    // spawned and that pkexec leads it.
    ASSERT_EQ(runner.spawned().size(), 1u);
    EXPECT_EQ(runner.spawned()[0].argv.front(), "pkexec");
}
