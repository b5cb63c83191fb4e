#pragma once

// The client's own JSON: settings.json, the pending-feedback queue and the process list reply.
// Keys are snake_case on disk and towards the front end.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "velka/common/json.hpp"

namespace velka::api {

namespace json = velka::common::json;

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

struct PendingFeedback {
    std::string message;
    std::optional<std::string> recent_logs;
    std::string created_at;  // local time, "%Y-%m-%d %H:%M"

    bool operator==(const PendingFeedback&) const = default;
    static constexpr std::string_view json_name = "PendingFeedback";
    static constexpr auto json_fields =
        std::make_tuple(json::field("message", &PendingFeedback::message),
                        json::field("recent_logs", &PendingFeedback::recent_logs),
                        json::field("created_at", &PendingFeedback::created_at));
};

// One running program of the `list_processes` reply.
struct ProcessEntry {
    std::string name;
    std::optional<std::string> path;
    std::optional<std::string> icon;  // "data:image/png;base64,..." or none

    bool operator==(const ProcessEntry&) const = default;
    static constexpr std::string_view json_name = "ProcessEntry";
    static constexpr auto json_fields = std::make_tuple(json::field("name", &ProcessEntry::name),
                                                        json::field("path", &ProcessEntry::path),
                                                        json::field("icon", &ProcessEntry::icon));
};

}  // namespace velka::api
