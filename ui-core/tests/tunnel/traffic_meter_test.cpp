// The traffic meter with a scripted service and a clock the test moves: it reads once a second
// only while a tunnel is connected and the window is seen, tells the page only what changed, and
// starts afresh for another tunnel.

#include "velka/core/tunnel/traffic_meter.hpp"

#include <gtest/gtest.h>

#include "velka/core/tunnel/tunnel_watch.hpp"

namespace velka::core::testing {
namespace {

using namespace std::chrono_literals;

struct MeterRig {
    std::optional<TrafficReply> answer = TrafficReply{};
    int asked = 0;
    std::vector<TrafficFigures> told;
    std::chrono::steady_clock::time_point now{};

    TrafficMeterEnvironment env() {
        return {.ask_stats =
                    [this] {
                        ++asked;
                        return answer;
                    },
                .emit =
                    [this](std::string_view payload) {
                        auto figures = common::json::decode<TrafficFigures>(payload);
                        ASSERT_TRUE(figures) << payload;
                        told.push_back(std::move(*figures));
                    },
                .now = [this] { return now; }};
    }
};

TunnelRecord record_of(common::ConnState state,
                       std::optional<TunnelConnection> connection = std::nullopt) {
    TunnelRecord record;
    record.state = state;
    record.service = ServiceSeen::Up;
    record.connection = std::move(connection);
    return record;
}

TunnelRecord connected(std::int64_t since = 1000) {
    return record_of(common::ConnState::Connected,
                     TunnelConnection{.kind = "vless", .since = since});
}

std::vector<std::uint64_t> rates_ending(std::vector<std::uint64_t> last) {
    std::vector<std::uint64_t> rates(kTrafficRates - last.size(), 0);
    rates.insert(rates.end(), last.begin(), last.end());
    return rates;
}

TEST(TrafficMeter, TellsTheFiguresOnlyWhenTheyChange) {
    MeterRig rig;
    TrafficMeter meter(rig.env());
    meter.set_window_seen(true);
    // [time moved by, the service's totals, then: asked in all, told in all, the last rates told]
    const struct {
        std::chrono::milliseconds by;
        std::uint64_t rx, tx;
        int asked, told;
        std::vector<std::uint64_t> rates;
    } steps[] = {
        // The first reading is told, though it carries no rate yet: the page shows the row.
        {0ms, 1000, 10, 1, 1, rates_ending({})},
        // The watch polls twice a second; every second poll reads.
        {500ms, 1000, 10, 1, 1, rates_ending({})},
        {510ms, 3020, 10, 2, 2, rates_ending({2000})},
        {500ms, 3020, 10, 2, 2, rates_ending({2000})},
        // Quiet, but the rate fell: told.
        {500ms, 3020, 10, 3, 3, rates_ending({2000, 0})},
        // Only the upload moved: told.
        {1000ms, 3020, 99, 4, 4, rates_ending({2000, 0, 0})},
    };
    for (const auto& step : steps) {
        rig.now += step.by;
        rig.answer = TrafficReply{step.rx, step.tx};
        meter.tick(connected());
        EXPECT_EQ(rig.asked, step.asked) << step.by.count();
        ASSERT_EQ(static_cast<int>(rig.told.size()), step.told) << step.by.count();
        EXPECT_EQ(rig.told.back().rates, step.rates) << step.by.count();
        EXPECT_EQ(rig.told.back().rx_bytes, step.rx);
        EXPECT_EQ(rig.told.back().tx_bytes, step.tx);
    }
    // A quiet tunnel: each reading shifts the chart until the last rate has left it, then nothing
    // more is told.
    for (int second = 0; second < 60; ++second) {
        rig.now += 1s;
        meter.tick(connected());
    }
    EXPECT_EQ(rig.asked, 64);
    ASSERT_EQ(rig.told.size(), 4u + kTrafficRates - 2);
    EXPECT_EQ(rig.told.back().rates, rates_ending({}));
    // The newest figures are the ones answered, and every telling carried a larger number.
    EXPECT_EQ(meter.figures().seq, rig.told.back().seq);
    for (std::size_t i = 1; i < rig.told.size(); ++i)
        EXPECT_GT(rig.told[i].seq, rig.told[i - 1].seq);
    // A service that does not answer changes nothing.
    rig.answer.reset();
    rig.now += 1s;
    meter.tick(connected());
    EXPECT_EQ(rig.told.size(), 4u + kTrafficRates - 2);
    EXPECT_EQ(meter.figures().rx_bytes, 3020u);
}

TEST(TrafficMeter, ReadsOnlyWhileATunnelIsConnectedAndTheWindowSeen) {
    const TunnelRecord connecting =
        record_of(common::ConnState::Connecting, TunnelConnection{.kind = "vless"});
    const struct {
        TunnelRecord record;
        bool seen;
        int asked;
    } cases[] = {
        {connected(), true, 1},
        {connected(), false, 0},
        {connecting, true, 0},
        {record_of(common::ConnState::Idle), true, 0},
        {record_of(common::ConnState::Error), true, 0},
    };
    for (const auto& c : cases) {
        MeterRig rig;
        TrafficMeter meter(rig.env());
        meter.set_window_seen(c.seen);
        meter.tick(c.record);
        EXPECT_EQ(rig.asked, c.asked) << static_cast<int>(c.record.state) << c.seen;
        EXPECT_EQ(rig.told.size(), static_cast<std::size_t>(c.asked));
    }
}

TEST(TrafficMeter, AfterTheWindowWasHiddenTheFirstRateIsTheAverageOverThatTime) {
    MeterRig rig;
    TrafficMeter meter(rig.env());
    meter.set_window_seen(true);
    rig.answer = TrafficReply{0, 0};
    meter.tick(connected());
    meter.set_window_seen(false);
    for (int poll = 0; poll < 20; ++poll) {
        rig.now += 500ms;
        rig.answer = TrafficReply{static_cast<std::uint64_t>(poll) * 1000, 0};
        meter.tick(connected());
    }
    EXPECT_EQ(rig.asked, 1);
    meter.set_window_seen(true);
    rig.answer = TrafficReply{40000, 0};
    meter.tick(connected());
    ASSERT_EQ(rig.asked, 2);
    // 40000 bytes over the 10 s it was hidden.
    EXPECT_EQ(rig.told.back().rates, rates_ending({4000}));
}

TEST(TrafficMeter, AnotherTunnelOrNoneStartsTheFiguresAfresh) {
    MeterRig rig;
    TrafficMeter meter(rig.env());
    meter.set_window_seen(true);
    rig.answer = TrafficReply{500, 50};
    meter.tick(connected(1000));
    rig.now += 1s;
    rig.answer = TrafficReply{2500, 60};
    meter.tick(connected(1000));
    ASSERT_EQ(rig.told.back().rates, rates_ending({2000}));
    const std::uint64_t seq = meter.figures().seq;

    // [the record, then the figures a page that asks now is answered]
    rig.now += 1s;
    meter.tick(record_of(common::ConnState::Idle));
    EXPECT_EQ(meter.figures().rx_bytes, 0u);
    EXPECT_EQ(meter.figures().rates, rates_ending({}));
    EXPECT_GT(meter.figures().seq, seq) << "zeros drawn over the last tunnel's figures";
    EXPECT_EQ(rig.told.size(), 2u) << "the page hides the row itself";

    // A new tunnel whose counters start lower: its first reading has no rate, and the next one
    // counts from it.
    rig.now += 1s;
    rig.answer = TrafficReply{100, 1};
    meter.tick(connected(9000));
    EXPECT_EQ(rig.told.back().rx_bytes, 100u);
    EXPECT_EQ(rig.told.back().rates, rates_ending({}));
    rig.now += 2s;
    rig.answer = TrafficReply{700, 2};
    meter.tick(connected(9000));
    EXPECT_EQ(rig.told.back().rates, rates_ending({300}));
    // The same tunnel whose counters went back (its adapter made anew) carried nothing since.
    rig.now += 1s;
    rig.answer = TrafficReply{10, 3};
    meter.tick(connected(9000));
    EXPECT_EQ(rig.told.back().rates, rates_ending({300, 0}));
    EXPECT_EQ(rig.told.back().rx_bytes, 10u);
}

}  // namespace
}  // namespace velka::core::testing
