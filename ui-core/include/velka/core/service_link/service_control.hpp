#pragma once

// Bringing up the tunnel service: finding its program, probing its socket, starting it through
// its registration with the system or elevated, and installing or removing that registration.
// Installed from the package, every start goes through the package's systemd unit, and the
// registration is that unit enabled for this user.
// How each step is done on this system is the platform's service installation; when to do it and
// how long to wait is decided here. Every program is started through the injected process runner.

#include <chrono>
#include <condition_variable>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "velka/core/command_table.hpp"
#include "velka/platform/files.hpp"
#include "velka/platform/process.hpp"
#include "velka/platform/service_installation.hpp"

namespace velka::core {

inline constexpr std::string_view kServiceProgram = "velka-vpn-service";
// The program the service starts from its own folder, or from that folder's "resources".
inline constexpr std::string_view kSingboxProgram = "sing-box";

struct ServiceControl {
    platform::ProcessRunner* runner = &platform::system_process_runner();
    // Empty: the service's socket of this system.
    std::filesystem::path socket_path;
    // Empty: the folder of this program.
    std::filesystem::path client_dir;
    // Waits `pause`, or less once `stop` is asked.
    std::function<void(std::chrono::milliseconds pause, std::stop_token stop)> sleep =
        [](std::chrono::milliseconds pause, std::stop_token stop) {
            std::mutex lock;
            std::unique_lock held(lock);
            std::condition_variable_any().wait_for(held, stop, pause, [] { return false; });
        };
    // Once asked, every step ends at once, a password prompt with it, and nothing further is
    // tried: the client is ending.
    std::stop_token stop;
    // How long an elevated helper may wait for the user to answer the password prompt.
    std::chrono::milliseconds prompt_timeout{std::chrono::minutes(5)};
    // The resolved path of a file root will run, or why no user but root may be trusted with it.
    std::function<std::expected<std::filesystem::path, std::string>(const std::filesystem::path&)>
        root_only = platform::root_only_path;
    // Where the package's unit is looked for.
    std::vector<std::filesystem::path> packaged_unit_dirs = platform::packaged_unit_dirs();
    // What shows that systemd runs this machine.
    std::filesystem::path systemd_marker{platform::kSystemdRunningMarker};
};

// The user's text for a step that needed root and did not get it: what happened and what to do,
// with the first line of the system tool's message as a detail.
std::string elevation_error_text(const platform::ElevationError& error);

// "{what_failed}: {elevation_error_text}", with systemd_missing where no systemd runs the system
// and service_unreachable otherwise.
CommandError service_start_failure(std::string_view what_failed,
                                   const platform::ElevationError& error);

// `name` beside this program (in `client_dir`; empty: this program's folder) or in its
// "resources" folder; nothing when neither exists.
std::optional<std::filesystem::path> program_beside_client(const std::filesystem::path& client_dir,
                                                           std::string_view name);

// The service program beside this one, or in its "resources" folder; else the bare name (which is
// never started elevated).
std::filesystem::path service_exe_path(const ServiceControl& control);

// Whether the service answers on its socket (a busy socket counts).
bool service_up(const ServiceControl& control);

// Whether the service is registered with the system.
bool service_task_exists(const ServiceControl& control);

// Registers and starts the service (one password prompt), then waits up to 30 x 400 ms for it.
// Success only when the registration is found afterwards. Without the package's unit, refused
// before any prompt unless only root can change the service program, its folder and the sing-box
// it starts (beside it or in its "resources" folder): root runs them at every boot.
std::expected<void, CommandError> install_service_task(const ServiceControl& control);

// Removes the registration (the running service goes on). Success only when it is gone
// afterwards.
std::expected<void, CommandError> uninstall_service_task(const ServiceControl& control);

// Starts the service elevated unless it answers (through the package's unit when there is one,
// else through pkexec), then waits up to 50 x 500 ms for it. Its failures carry
// service_unreachable, or systemd_missing.
std::expected<void, CommandError> start_service_elevated(const ServiceControl& control);

// At client start: the service through this build's own registration when there is one
// (40 x 250 ms), then elevated; why it could not be started. Ended by `control.stop`, it answers
// an error that is for no user: the client is ending.
std::expected<void, CommandError> prewarm_service(const ServiceControl& control);

}  // namespace velka::core
