#pragma once

// The traffic row's figures while the tunnel is connected: its totals and its download rate over
// the last kTrafficRates seconds. The background reads them from the service once a second, after
// a poll of the tunnel's watch, while the window is seen, and tells the page ("tunnel:traffic")
// only when they changed, so a quiet tunnel wakes neither the page nor its window; `vpn_traffic`
// answers them to a page that draws the row anew. Nothing is read while the window is hidden or
// minimised: the first rate after it is the average over that time.
//
// Lock: lock_ guards the figures, the last reading and whether the window is seen. Ticks come from
// the one thread of the watch's job, which also tells the page, outside lock_.

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "velka/common/json.hpp"
#include "velka/core/tunnel/tunnel_control.hpp"

namespace velka::core {

struct TunnelRecord;

// The rates the row's chart shows, one a second.
inline constexpr std::size_t kTrafficRates = 40;
// How often the traffic is read while it is shown.
inline constexpr std::chrono::milliseconds kTrafficPeriod{1000};

// The payload of "tunnel:traffic" and the answer of `vpn_traffic`.
struct TrafficFigures {
    std::uint64_t rx_bytes = 0;
    std::uint64_t tx_bytes = 0;
    // Bytes received a second, oldest first, always kTrafficRates of them: before the tunnel's
    // first readings it carried nothing.
    std::vector<std::uint64_t> rates = std::vector<std::uint64_t>(kTrafficRates, 0);
    // Grows with each change, across tunnels, so the page draws no older figures over newer ones.
    std::uint64_t seq = 0;

    static constexpr std::string_view json_name = "TrafficFigures";
    static constexpr auto json_fields =
        std::make_tuple(common::json::field("rx_bytes", &TrafficFigures::rx_bytes),
                        common::json::field("tx_bytes", &TrafficFigures::tx_bytes),
                        common::json::field("rates", &TrafficFigures::rates),
                        common::json::field("seq", &TrafficFigures::seq));
};

// What the meter needs from outside; called from the watch's thread.
struct TrafficMeterEnvironment {
    // One `Stats` request to the service; none when it does not answer.
    std::function<std::optional<TrafficReply>()> ask_stats{};
    // Sends "tunnel:traffic" with the figures' JSON.
    std::function<void(std::string_view payload)> emit{};
    std::function<std::chrono::steady_clock::time_point()> now = std::chrono::steady_clock::now;
};

class TrafficMeter {
  public:
    explicit TrafficMeter(TrafficMeterEnvironment env);
    TrafficMeter(const TrafficMeter&) = delete;
    TrafficMeter& operator=(const TrafficMeter&) = delete;

    // After each poll of the watch, with its record: reads the service when the tunnel is
    // connected, the window seen and a period has passed since the last reading, and tells the
    // page when the figures changed. A tunnel not connected, or another one, starts them afresh.
    void tick(const TunnelRecord& record);
    // Whether the window can be seen now; hidden at first.
    void set_window_seen(bool seen);

    TrafficFigures figures() const;
    std::string figures_json() const;

  private:
    struct Reading {
        std::uint64_t rx = 0;
        std::chrono::steady_clock::time_point at{};
    };

    TrafficMeterEnvironment env_;
    mutable std::mutex lock_;
    // Under lock_.
    TrafficFigures figures_;
    bool seen_ = false;
    // The connected tunnel the figures are of, by its start (itself none when not known); none
    // while no tunnel is connected.
    std::optional<std::optional<std::int64_t>> tunnel_;
    std::optional<Reading> last_;
};

}  // namespace velka::core
