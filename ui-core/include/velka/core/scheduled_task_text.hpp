#pragma once

// The Windows forms of the service's log-on task: the elevated, self-deleting PowerShell script
// that registers or deletes it, and the schtasks argument lists. Built here so that a Windows
// implementation of service control uses exactly these texts.

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace velka::core {

inline constexpr std::string_view kServiceTaskName = "VelkaVPNService";

// "velka-vpn-autostart-" + nanoseconds since 1970 (0 before it) + ".ps1".
std::string autostart_script_name(std::chrono::system_clock::time_point now);

// The script file: stop at the first error, run `script`, then delete itself.
std::string elevated_powershell_file(std::string_view script, std::string_view script_path);

// PowerShell's parameters for running the script file hidden.
std::string elevated_powershell_parameters(std::string_view script_path);

// Registers the task that starts `service_exe` at the user's log-on with the highest run level,
// and starts it.
std::string install_task_script(std::string_view service_exe);

std::string uninstall_task_script();

std::vector<std::string> schtasks_query_args();
std::vector<std::string> schtasks_run_args();

}  // namespace velka::core
