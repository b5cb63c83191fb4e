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
#include "velka/platform/user_files.hpp"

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

// The system user the package makes for sing-box (packaging/velka-vpn.sysusers), whom no other
// program shares.
inline constexpr std::string_view kSingboxSystemUser = "velka-singbox";

// Who sing-box runs as when the service is root: the served user; when root alone is served, the
// package's own user (`package_user`, kSingboxSystemUser's uid where the system has one), else
// "nobody". Never root: the configuration is the client's to choose.
platform::UserId singbox_user(std::optional<platform::UserId> served,
                              std::optional<platform::UserId> package_user);

// The least a tunnel needs, whatever its configuration asks for: the identity of `user` (its
// groups too), the network capabilities of a tunnel, no new privileges, and a read-only file system
// in which only its working folder (the user's own) and a private /tmp can be changed, with a TUN
// device it can open. `socket_dir`, the folder of the service's socket, is empty in its view: run
// as the served user, it could otherwise ask the service for a tunnel without the kill switch.
platform::Containment singbox_containment(const platform::FileReader& user,
                                          const std::filesystem::path& work_dir,
                                          const std::filesystem::path& socket_dir);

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
