#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velka/platform/containment.hpp"
#include "velka/platform/process.hpp"
#include "velka/platform/singbox_program.hpp"
#include "velka/platform/user.hpp"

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

// The least a tunnel needs, whatever its configuration asks for: the network capabilities of a
// tunnel, no new privileges, and a read-only file system in which only its working folder and a
// private /tmp can be changed, with a TUN device it can open; its user is filled in at each
// start. `socket_dir`, the folder of the service's socket, is empty in its view: run as the served
// user, it could otherwise ask the service for a tunnel without the kill switch.
platform::Containment singbox_containment(const std::filesystem::path& work_dir,
                                          const std::filesystem::path& socket_dir);

// Makes `work_dir` a folder of `user`'s alone, 0700, for sing-box to run in. Whatever stood there
// for another user (the last served user, another user sing-box ran as, a link) is first set
// aside into `trash` in one rename and removed in the background, so that no tree of theirs,
// however deep or busy, delays the start or is handed on.
std::expected<void, std::string> hand_work_dir(const std::filesystem::path& work_dir,
                                               const platform::Identity& user,
                                               const std::filesystem::path& trash);

// sing-box's whole environment, the same on every start: a fixed PATH and the variables it needs
// to accept the deprecated features the backend's configurations use. Nothing of the service's
// own reaches it (no GOTRACEBACK, no locale, nothing a core or its /proc could show).
const std::vector<std::pair<std::string, std::string>>& singbox_environment();

// Writes the adapted configuration to `singbox-config.json` in `config_dir` (mode 0600, never
// through a symbolic link) and starts "sing-box run -c FILE" in `work_dir`, so that any file
// sing-box places by default lands in the service's folder; in a process group of its own that
// dies with the service, with both output streams piped back. With `contain`, sing-box runs so
// contained, and its user may read the configuration (and nobody else but root).
std::expected<std::unique_ptr<platform::ChildProcess>, std::string> spawn_singbox(
    platform::ProcessRunner& runner, const std::filesystem::path& config_dir,
    std::string_view adapted_config, const std::filesystem::path& work_dir,
    const std::optional<platform::Containment>& contain = std::nullopt);

}  // namespace velka::service
