#pragma once

// How this machine is described to the backend: the operating-system text sent as the device
// model, and the label of this device.

#include <optional>
#include <string>
#include <string_view>

namespace velka::core {

// The operating-system text sent as the device model (here the kernel's name and release,
// "Linux 6.1.0-18-amd64"), worked out once per process and shared afterwards; "Linux" when the
// system cannot tell.
const std::string& device_model();

// `name` trimmed and followed by " (Linux)", the label the user's other devices show for this
// one; none when it is missing or blank.
std::optional<std::string> device_label_for(std::optional<std::string_view> name);

// The label of this device, from the host name.
std::optional<std::string> device_display_name();

}  // namespace velka::core
