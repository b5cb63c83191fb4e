#pragma once

// Where this client finds sing-box: the service's own rule (platform::find_singbox) from the
// service program the client would start, so that whatever runs the tunnel also runs the speed
// test's private proxies, and the tunnel's watch can say before any connect that it is missing.

#include <expected>
#include <filesystem>
#include <string>

#include "velka/platform/singbox_program.hpp"

namespace velka::core {

using SingboxPlaces = platform::SingboxPlaces;

// The places of this process: its environment, /usr/bin/sing-box, and beside the service program
// it would start.
SingboxPlaces singbox_places();

// The first place that holds sing-box; else "sing-box не найден: " and the places searched.
std::expected<std::filesystem::path, std::string> find_singbox_exe(
    const SingboxPlaces& places = singbox_places());

}  // namespace velka::core
