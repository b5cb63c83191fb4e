#pragma once

// The tunnel's watch with a scripted service: a service whose answers the test sets, a page and a
// tray that only record, a wall clock the test sets, a kept connection and the lists' location
// names held in memory.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velka/common/json.hpp"
#include "velka/core/tunnel/tunnel_watch.hpp"

namespace velka::core::testing {

using Reply = std::expected<common::Response, std::string>;

inline Reply state(common::ConnState s, std::optional<std::string> error = std::nullopt) {
    return common::Response{common::Response::State{s, std::move(error)}};
}
inline Reply no_answer() {
    return std::unexpected(std::string("connect: No such file or directory"));
}

// One call of the tray: connected at a location since a moment (milliseconds since the epoch),
// or idle (since 0).
struct TrayCall {
    bool connected;
    std::string country;
    std::string flag;
    std::int64_t since = 0;
    bool operator==(const TrayCall&) const = default;
};

inline std::int64_t epoch_ms(std::chrono::system_clock::time_point at) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count();
}

struct WatchRig {
    std::mutex lock;
    Reply answer = no_answer();
    int asked = 0;
    std::vector<std::string> emitted;
    std::vector<TrayCall> tray;
    bool singbox = true;
    std::chrono::system_clock::time_point now{std::chrono::hours(480000)};
    // What the watch keeps of the tunnel; unset: it keeps nothing at all (no recall, no keep).
    std::optional<std::optional<TunnelConnection>> kept;
    // The names the lists gave, by code, and the watch's hearing of their change.
    std::map<std::string, LocationName, std::less<>> names;
    std::function<void()> renamed;

    TunnelWatchEnvironment env() {
        TunnelWatchEnvironment e{
            .ask_status =
                [this] {
                    std::lock_guard guard(lock);
                    ++asked;
                    return answer;
                },
            .singbox_present = [this] { return singbox; },
            .emit =
                [this](std::string_view payload) {
                    std::lock_guard guard(lock);
                    emitted.emplace_back(payload);
                },
            .set_tray =
                [this](bool connected, std::string country, std::string flag,
                       std::chrono::system_clock::time_point since) {
                    std::lock_guard guard(lock);
                    tray.push_back({connected, std::move(country), std::move(flag),
                                    connected ? epoch_ms(since) : 0});
                },
            .now = [this] { return now; },
            .name_location = [this](std::string_view code) -> std::optional<LocationName> {
                std::lock_guard guard(lock);
                const auto it = names.find(code);
                if (it == names.end()) return std::nullopt;
                return it->second;
            },
            .listen_locations = [this](std::function<void()> changed) -> std::function<void()> {
                renamed = std::move(changed);
                return [this] { renamed = nullptr; };
            },
        };
        if (kept) {
            e.recall = [this] { return *kept; };
            e.keep = [this](const std::optional<TunnelConnection>& c) { kept = c; };
        }
        return e;
    }
    void set(Reply next) {
        std::lock_guard guard(lock);
        answer = std::move(next);
    }
    // A list names these locations (anew).
    void name(const std::map<std::string, LocationName>& listed) {
        {
            std::lock_guard guard(lock);
            for (const auto& [code, name] : listed) names.insert_or_assign(code, name);
        }
        if (renamed) renamed();
    }
};

// One member of an emitted payload, as JSON text.
inline std::string member(const std::string& payload, std::string_view key) {
    const auto value = common::json::parse_value(payload);
    const auto* found = value ? value->find(key) : nullptr;
    return found ? common::json::to_string(*found) : "<absent>";
}

}  // namespace velka::core::testing
