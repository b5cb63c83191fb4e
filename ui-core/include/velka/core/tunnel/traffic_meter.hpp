#pragma once

// The client's one reader of the tunnel's traffic counters, while the tunnel is connected. For the
// traffic row: its totals and its download rate over the last kTrafficRates seconds, read once a
// second after a poll of the tunnel's watch while the window is seen, told to the page
// ("tunnel:traffic") only when they changed, so a quiet tunnel wakes neither the page nor its
// window; `vpn_traffic` answers them to a page that draws the row anew. For the tray's tooltip:
// the counters of every reading, and while the window is hidden or minimised a reading at each of
// the watch's polls (kTunnelWatchUnseenPeriod) for it alone, none where there is no tray; the
// row's first rate after that is the average over the time unseen.
//
// Lock: lock_ guards the figures, the last readings and whether the window is seen. Ticks come
// from the one thread of the watch's job, which also tells the page and the tray, outside lock_.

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
    // Tells the tray the counters of each reading; unset where there is no tray.
    std::function<void(std::uint64_t rx_bytes, std::uint64_t tx_bytes)> tell_counters{};
    std::function<std::chrono::steady_clock::time_point()> now = std::chrono::steady_clock::now;
};

class TrafficMeter {
  public:
    explicit TrafficMeter(TrafficMeterEnvironment env);
    TrafficMeter(const TrafficMeter&) = delete;
    TrafficMeter& operator=(const TrafficMeter&) = delete;

    // After each poll of the watch, with its record: reads the service when the tunnel is
    // connected and a period has passed since the last reading (the row's while the window is
    // seen, the tray's while it is not), tells the tray the counters and, the window seen, the page
    // when the figures changed. A tunnel not connected, or another one, starts them afresh.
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
    // The row's last reading, and when the service was last read for anyone.
    std::optional<Reading> last_;
    std::optional<std::chrono::steady_clock::time_point> read_at_;
};

}  // namespace velka::core
