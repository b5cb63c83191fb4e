#pragma once

// Registering the tunnel service with the system and starting it as root. On Linux, installed
// from the package: the package's unit "velka-vpn@.service", whose instance names the user it
// serves ("velka-vpn@1000.service"), started, enabled and disabled through systemd (polkit asks
// for the password); the service is then systemd's alone and never started through pkexec. A
// build that is not installed: its own unit "velka-vpn.service", installed and removed through
// pkexec, and pkexec for a start without it. On Windows: a log-on task with the highest run level,
// registered by an elevated PowerShell script; its texts are built here too, so that a Windows
// implementation uses exactly them. When to install, start or wait is the client's decision, not
// this facility's.

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "velka/platform/process.hpp"
#include "velka/platform/user.hpp"

namespace velka::platform {

inline constexpr std::string_view kServiceUnit = "velka-vpn.service";
inline constexpr std::string_view kServiceUnitPath = "/etc/systemd/system/velka-vpn.service";
inline constexpr std::string_view kPackagedUnit = "velka-vpn@.service";
inline constexpr std::string_view kServiceTaskName = "VelkaVPNService";
// What systemd makes when it boots the machine as its init system (sd_booted(3)).
inline constexpr std::string_view kSystemdRunningMarker = "/run/systemd/system";

// Why a step that needs root did not happen; the client words it for the user.
struct ElevationError {
    enum class Kind {
        Refused,            // the user dismissed the password prompt
        NotGranted,         // the elevation helper ended with `code` (not authorised, for instance)
        Unavailable,        // the elevation helper could not be run: `detail` is the system's text
        UnsafeProgramPath,  // `detail`, the program's path, holds a control character
        StagingFailed,      // the registration could not be written to a temporary file
        SystemdFailed,      // systemctl refused or failed the request: `detail` is its message
        SystemdMissing,     // this machine does not run systemd, so no unit can be started
    };
    Kind kind;
    int code = 0;
    std::string detail;

    friend bool operator==(const ElevationError&, const ElevationError&) = default;
};

class ServiceInstallation {
  public:
    virtual ~ServiceInstallation() = default;

    // Whether the package's unit is on this machine: the service is then systemd's alone.
    virtual bool packaged() = 0;

    // Whether the service starts at boot for this user: the package's unit enabled for this user,
    // else this build's own unit registered.
    virtual bool installed() = 0;

    // Makes the service start at boot for this user and starts it: the package's unit enabled
    // for this user, else `service_exe` (an absolute path) registered in a unit of its own. One
    // password prompt. Whether it took is for the caller to check.
    virtual std::expected<void, ElevationError> install(
        const std::filesystem::path& service_exe) = 0;

    // Undoes `install`; a running service goes on.
    virtual std::expected<void, ElevationError> uninstall() = 0;

    // Asks the system to start the registered service, and waits for that request only.
    virtual void start_registered() = 0;

    // Asks systemd to start the package's unit for this user (polkit asks for the password) and
    // waits for that request only.
    virtual std::expected<void, ElevationError> start_packaged() = 0;

    // Starts `program` (an absolute path) with `args` as root, without waiting for it. The child
    // is the elevation helper: it ends by itself when elevation fails (see `elevation_failure`),
    // else it lives as long as the program.
    virtual std::expected<std::unique_ptr<ChildProcess>, ElevationError> start_elevated(
        const std::filesystem::path& program, const std::vector<std::string>& args) = 0;

    // What an ended elevation helper's status says: an error when elevation itself failed.
    virtual std::optional<ElevationError> elevation_failure(const ExitStatus& status) const = 0;
};

// Where the package installs its unit (the same folder where /lib is a link to /usr/lib).
std::vector<std::filesystem::path> packaged_unit_dirs();

// This system's way, with every program started through `runner`; `prompt_timeout` bounds how
// long an elevated step may wait for the user to answer the password prompt, and `stop`, once
// asked, ends such a step at once (the prompt goes with it). The package's unit is looked for in
// `unit_dirs`. Where `systemd_marker` is not a folder systemd is not running: every step through
// the package's unit fails with `SystemdMissing` before anything is run, and `start_registered`
// does nothing. A build that is not installed still goes through pkexec.
std::unique_ptr<ServiceInstallation> make_service_installation(
    ProcessRunner& runner, std::chrono::milliseconds prompt_timeout,
    std::vector<std::filesystem::path> unit_dirs = packaged_unit_dirs(),
    std::filesystem::path systemd_marker = std::filesystem::path(kSystemdRunningMarker),
    std::stop_token stop = {});

// ---- Linux ----

// Whether systemd runs this machine: `marker` (kSystemdRunningMarker) is a folder.
bool systemd_running(const std::filesystem::path& marker);

// The package's unit for the user `client_uid`: "velka-vpn@<uid>.service".
std::string packaged_unit_instance(UserId client_uid);

// The unit's text for the service program at `service_exe`, serving the user `client_uid`.
std::expected<std::string, ElevationError> systemd_unit_text(
    const std::filesystem::path& service_exe, UserId client_uid);

// ---- Windows (portable texts) ----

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

}  // namespace velka::platform
