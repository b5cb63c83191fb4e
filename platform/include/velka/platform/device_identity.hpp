#pragma once

// What the machine says about itself, for the device identifier and label sent to the backend.

#include <filesystem>
#include <optional>
#include <string>

namespace velka::platform {

// The machine id of `machine_id_file`, trimmed of white space and hashed with the application's
// own key into GUID form (8-4-4-4-12 lower-case hex), so the raw id never leaves the machine. An
// empty id gives "", an unreadable file nothing.
std::optional<std::string> machine_guid(
    const std::filesystem::path& machine_id_file = "/etc/machine-id");

// The host name, as the system reports it; nothing when it cannot be read.
std::optional<std::string> host_name();

// The operating system's name and release (for example "Linux 6.1.0-18-amd64").
std::optional<std::string> os_description();

}  // namespace velka::platform
