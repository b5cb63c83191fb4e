#pragma once

// settings.json: the tunnel settings the connect reads (kill switch, MTU, keepalive).

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "velka/common/json.hpp"

namespace velka::core {

namespace json = common::json;

// The file's record; keys are snake_case on disk and towards the front end.
struct Settings {
    bool kill_switch = false;
    std::optional<std::uint32_t> wg_mtu;
    std::optional<std::uint32_t> wg_keepalive;

    bool operator==(const Settings&) const = default;
    static constexpr std::string_view json_name = "Settings";
    static constexpr auto json_fields =
        std::make_tuple(json::field("kill_switch", &Settings::kill_switch, json::defaulted),
                        json::field("wg_mtu", &Settings::wg_mtu),
                        json::field("wg_keepalive", &Settings::wg_keepalive));
};

// The stored settings; a missing file, or one that does not decode, gives the defaults (no kill
// switch, no MTU, no keepalive). A file that is there but cannot be read (no access, not a
// regular file, far too large) is an error naming why: reading it as the defaults would turn a
// kill switch the user turned on off without a word. Logs nothing.
std::expected<Settings, std::string> load_settings();

// Writes the settings as compact JSON, replacing the file whole. The error is the system's text.
std::expected<void, std::string> save_settings(const Settings& settings);

}  // namespace velka::core
