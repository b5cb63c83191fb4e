#include "velka/core/tunnel/traffic_meter.hpp"

#include <algorithm>

#include "velka/core/tunnel/tunnel_watch.hpp"

namespace velka::core {
namespace {

// Watch polls come a half period apart or more, never quite on the dot: a reading is due a little
// before the period has passed, so that every second poll reads (and every poll, unseen).
constexpr std::chrono::milliseconds kEarly{150};
constexpr auto kDueAfter = kTrafficPeriod - kEarly;
constexpr auto kUnseenDueAfter = kTunnelWatchUnseenPeriod - kEarly;
// The shortest time a rate is taken over: a reading right after another says nothing of a rate.
constexpr std::chrono::milliseconds kShortestSpan{250};

}  // namespace

TrafficMeter::TrafficMeter(TrafficMeterEnvironment env) : env_(std::move(env)) {}

void TrafficMeter::set_window_seen(bool seen) {
    std::lock_guard guard(lock_);
    seen_ = seen;
}

void TrafficMeter::tick(const TunnelRecord& record) {
    const bool connected = record.state == common::ConnState::Connected;
    std::optional<std::optional<std::int64_t>> tunnel;
    if (connected) tunnel = record.connection ? record.connection->since : std::nullopt;
    // Whether this reading is the row's too: decided before the service is asked.
    bool for_row = false;
    {
        std::lock_guard guard(lock_);
        if (tunnel_ != tunnel) {
            // Another tunnel, or none: its figures start from nothing (a change, so that a page
            // that asks now draws them over the last tunnel's); the page hides the row while none
            // is connected.
            figures_ = TrafficFigures{.seq = figures_.seq + 1};
            last_.reset();
            read_at_.reset();
            tunnel_ = tunnel;
        }
        if (!connected || !env_.ask_stats) return;
        const auto now = env_.now();
        if (seen_) {
            if (last_ && now - last_->at < kDueAfter) return;
        } else {
            // Hidden, only the tray shows the counters.
            if (!env_.tell_counters || (read_at_ && now - *read_at_ < kUnseenDueAfter)) return;
        }
        for_row = seen_;
    }
    // Not under the lock: the service may be slow to answer.
    const std::optional<TrafficReply> reply = env_.ask_stats();
    // The tray shows a reading that failed as nothing counted, the row keeps what it showed.
    if (env_.tell_counters)
        env_.tell_counters(reply ? reply->rx_bytes : 0, reply ? reply->tx_bytes : 0);
    if (!reply) return;
    const auto now = env_.now();

    std::string told;
    {
        std::lock_guard guard(lock_);
        read_at_ = now;
        if (!for_row) return;
        // The tunnel may not have changed meanwhile: ticks come from one thread.
        TrafficFigures next = figures_;
        if (last_) {
            const auto span =
                std::max<std::chrono::steady_clock::duration>(kShortestSpan, now - last_->at);
            const double seconds = std::chrono::duration<double>(span).count();
            // Counters that went back (a new adapter) carried nothing since.
            const std::uint64_t received =
                reply->rx_bytes >= last_->rx ? reply->rx_bytes - last_->rx : 0;
            next.rates.erase(next.rates.begin());
            next.rates.push_back(
                static_cast<std::uint64_t>(static_cast<double>(received) / seconds));
        }
        const bool first = !last_;
        last_ = Reading{reply->rx_bytes, now};
        next.rx_bytes = reply->rx_bytes;
        next.tx_bytes = reply->tx_bytes;
        if (!first && next.rx_bytes == figures_.rx_bytes && next.tx_bytes == figures_.tx_bytes &&
            next.rates == figures_.rates)
            return;
        // The first reading of a tunnel is told even when all is zero: the page shows the row.
        ++next.seq;
        figures_ = std::move(next);
        told = common::json::encode(figures_);
    }
    if (env_.emit) env_.emit(told);
}

TrafficFigures TrafficMeter::figures() const {
    std::lock_guard guard(lock_);
    return figures_;
}

std::string TrafficMeter::figures_json() const {
    return common::json::encode(figures());
}

}  // namespace velka::core
