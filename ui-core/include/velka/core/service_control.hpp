#pragma once

// Bringing up the tunnel service: finding its program, probing its socket, starting it through
// its systemd unit "velka-vpn.service" or elevated through pkexec, and installing or removing the
// unit. Every program is started through the injected process runner.

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "velka/platform/process.hpp"

namespace velka::core {

inline constexpr std::string_view kServiceProgram = "velka-vpn-service";
inline constexpr std::string_view kServiceUnit = "velka-vpn.service";
inline constexpr std::string_view kServiceUnitPath = "/etc/systemd/system/velka-vpn.service";

struct ServiceControl {
    platform::ProcessRunner* runner = &platform::system_process_runner();
    // Empty: the service's socket of this system.
    std::filesystem::path socket_path;
    // Empty: the folder of this program.
    std::filesystem::path client_dir;
    std::function<void(std::chrono::milliseconds)> sleep = [](std::chrono::milliseconds d) {
        std::this_thread::sleep_for(d);
    };
    // How long an elevated helper may wait for the user to answer the password prompt.
    std::chrono::milliseconds prompt_timeout{std::chrono::minutes(5)};
};

// The service program beside this one, or in its "resources" folder; else the bare name (which is
// never started elevated).
std::filesystem::path service_exe_path(const ServiceControl& control);

// Whether the service answers on its socket (a busy socket counts).
bool service_up(const ServiceControl& control);

// Whether the unit is installed.
bool service_task_exists(const ServiceControl& control);

// Starts `program` (an absolute path) with `args` as root through pkexec without waiting for it.
// The returned child is the pkexec process; it ends with 126 when the user refused the prompt.
std::expected<std::unique_ptr<platform::ChildProcess>, std::string> shell_execute_runas(
    const ServiceControl& control, const std::filesystem::path& program,
    const std::vector<std::string>& args);

// The unit's text for the service program at `service_exe`, serving the user `client_uid`.
std::expected<std::string, std::string> systemd_unit_text(const std::filesystem::path& service_exe,
                                                          unsigned client_uid);

// Installs and starts the unit (one password prompt), then waits up to 30 x 400 ms for the
// service. Success only when the unit is found installed afterwards.
std::expected<void, std::string> install_service_task(const ServiceControl& control);

// Disables and removes the unit (the running service goes on). Success only when the unit is
// gone afterwards.
std::expected<void, std::string> uninstall_service_task(const ServiceControl& control);

// Starts the service elevated unless it answers, then waits up to 50 x 500 ms for it.
std::expected<void, std::string> start_service_elevated(const ServiceControl& control);

// At client start: the service through its unit when installed (40 x 250 ms), else elevated.
void prewarm_service(const ServiceControl& control);

}  // namespace velka::core
