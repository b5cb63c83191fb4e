// The Windows forms of the service's registration; portable so that they are built and tested
// everywhere.
#include "velka/platform/service_installation.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace velka::platform {
namespace {

// Joins the lines of the generated PowerShell scripts.
constexpr std::string_view kCrLf = "\r\n";

// A PowerShell single-quoted string holds any text once its quotes are doubled.
std::string ps_single_quoted_body(std::string_view text) {
    // Only the body is returned; the callers' formats supply the outer quotes. The text it's
    // becomes it''s.
    std::string out;
    for (char c : text) {
        out.push_back(c);
        if (c == '\'') out.push_back('\'');
    }
    return out;
}

}  // namespace

// A time 1.5 seconds after the epoch gives velka-vpn-autostart-1500000000.ps1; a clock set before
// the epoch gives 0 instead of a minus sign in the name.
std::string autostart_script_name(std::chrono::system_clock::time_point now) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch());
    return fmt::format("velka-vpn-autostart-{}.ps1", ns.count() < 0 ? 0 : ns.count());
}

// The preference comes first so that a failing cmdlet ends the script: a task that could not be
// registered is not started. The last line deletes the script file itself, and its own
// -ErrorAction overrides the preference, so a failed removal is no error.
std::string elevated_powershell_file(std::string_view script, std::string_view script_path) {
    return fmt::format(
        "$ErrorActionPreference='Stop'{0}{1}{0}Remove-Item -LiteralPath '{2}' "
        "-Force -ErrorAction SilentlyContinue{0}",
        kCrLf, script, ps_single_quoted_body(script_path));
}

// One command-line string, not an argument list, hence the double quotes around a path that may
// hold spaces.
std::string elevated_powershell_parameters(std::string_view script_path) {
    return fmt::format("-NoProfile -ExecutionPolicy Bypass -WindowStyle Hidden -File \"{}\"",
                       script_path);
}

std::string install_task_script(std::string_view service_exe) {
    // Double quotes on purpose: PowerShell expands the variables when the script runs, which it
    // would not do in single quotes.
    constexpr std::string_view user = "\"$env:USERDOMAIN\\$env:USERNAME\"";
    // The four variables must be set before Register-ScheduledTask uses them. A zero time limit
    // lets the task run without end, IgnoreNew keeps a second start from adding another copy, and
    // -Force replaces an earlier registration.
    const std::string lines[] = {
        fmt::format("$act = New-ScheduledTaskAction -Execute '{}'",
                    ps_single_quoted_body(service_exe)),
        fmt::format("$trg = New-ScheduledTaskTrigger -AtLogOn -User {}", user),
        "$set = New-ScheduledTaskSettingsSet -AllowStartIfOnBatteries "
        "-DontStopIfGoingOnBatteries -ExecutionTimeLimit ([TimeSpan]::Zero) -StartWhenAvailable "
        "-MultipleInstances IgnoreNew",
        fmt::format("$prn = New-ScheduledTaskPrincipal -UserId {} -LogonType Interactive "
                    "-RunLevel Highest",
                    user),
        fmt::format("Register-ScheduledTask -TaskName '{}' -Action $act -Trigger $trg -Settings "
                    "$set -Principal $prn -Force | Out-Null",
                    kServiceTaskName),
        fmt::format("Start-ScheduledTask -TaskName '{}'", kServiceTaskName),
    };
    return fmt::format("{}", fmt::join(lines, kCrLf));
}

// The quotes around the name are PowerShell's, so this is script text; the argument lists below
// pass the name bare.
std::string uninstall_task_script() {
    return fmt::format("schtasks /Delete /TN '{}' /F", kServiceTaskName);
}

std::vector<std::string> schtasks_query_args() {
    return {"schtasks", "/Query", "/TN", std::string(kServiceTaskName)};
}

std::vector<std::string> schtasks_run_args() {
    return {"schtasks", "/Run", "/TN", std::string(kServiceTaskName)};
}

}  // namespace velka::platform
