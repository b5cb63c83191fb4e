#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velka/platform/process.hpp"
#include "velka/platform/singbox_program.hpp"

namespace velka::service {

inline constexpr std::string_view kSingboxConfigFile = "singbox-config.json";

// Where this service looks for sing-box: its environment, then beside its own program.
platform::SingboxPlaces service_singbox_places();

// The sing-box this service runs, found by the client's rule (platform::find_singbox) beside this
// program, and resolved: only when no user but root (or this service's own user, when it does not
// run as root) can change it or a folder above it, so a program others could replace never runs
// with the service's rights. When none is found, the error names the places searched.
std::expected<std::filesystem::path, std::string> find_singbox_program(
    const platform::SingboxPlaces& places = service_singbox_places());

// Variables sing-box needs to accept the deprecated features the backend's configurations use.
const std::vector<std::pair<std::string, std::string>>& singbox_environment();

// Writes the adapted configuration to `singbox-config.json` in `config_dir` (mode 0600, never
// through a symbolic link) and starts "sing-box run -c FILE" in `work_dir`, so that any file
// sing-box places by default lands in the service's folder; in a process group of its own that
// dies with the service, with both output streams piped back.
std::expected<std::unique_ptr<platform::ChildProcess>, std::string> spawn_singbox(
    platform::ProcessRunner& runner, const std::filesystem::path& config_dir,
    std::string_view adapted_config, const std::filesystem::path& work_dir);

}  // namespace velka::service
