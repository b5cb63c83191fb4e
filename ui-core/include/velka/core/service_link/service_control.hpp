#pragma once

// Bringing up the tunnel service: finding its program, probing its socket, starting it through
// its registration with the system or elevated, and installing or removing that registration.
// How each step is done on this system is the platform's service installation; when to do it and
// how long to wait is decided here. Every program is started through the injected process runner.

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

#include "velka/platform/process.hpp"

namespace velka::core {

inline constexpr std::string_view kServiceProgram = "velka-vpn-service";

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

// Whether the service is registered with the system.
bool service_task_exists(const ServiceControl& control);

// Registers and starts the service (one password prompt), then waits up to 30 x 400 ms for it.
// Success only when the registration is found afterwards.
std::expected<void, std::string> install_service_task(const ServiceControl& control);

// Removes the registration (the running service goes on). Success only when it is gone
// afterwards.
std::expected<void, std::string> uninstall_service_task(const ServiceControl& control);

// Starts the service elevated unless it answers, then waits up to 50 x 500 ms for it.
std::expected<void, std::string> start_service_elevated(const ServiceControl& control);

// At client start: the service through its registration when there is one (40 x 250 ms), else
// elevated.
void prewarm_service(const ServiceControl& control);

}  // namespace velka::core
