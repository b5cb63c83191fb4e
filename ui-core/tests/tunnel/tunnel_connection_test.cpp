// What the tunnel uses, as the watch's record carries it: the kind and location the connect asked
// for with the location's name and flag, and one start for the page and the tray, kept for a
// client started again while the tunnel runs.

#include <gtest/gtest.h>

#include "velka/core/tunnel/tunnel_watch.hpp"
#include "watch_rig.hpp"

namespace velka::core::testing {
namespace {

using namespace std::chrono_literals;
using common::ConnState;

const std::map<std::string, std::pair<std::string, std::string>> kLocations = {
    {"de-1", {"🇩🇪 Германия", "🇩🇪"}}, {"fi-1", {"🇫🇮 Финляндия", "🇫🇮"}}};

TunnelConnection used(std::string kind, std::string server, std::string name, std::string flag,
                      std::optional<std::int64_t> since) {
    return {.kind = std::move(kind),
            .server = std::move(server),
            .name = std::move(name),
            .flag = std::move(flag),
            .since = since};
}

TEST(TunnelConnection, TheConnectAskedTheLocationListedAndOneStart) {
    WatchRig rig;
    TunnelWatch watch(rig.env());
    rig.name(kLocations);
    watch.note_connect("vless", "de-1", false);
    // [service's state, time passed before the poll, connection expected (since relative to the
    // rig's start, in seconds)]
    const std::int64_t start = epoch_ms(rig.now);
    const auto at = [start](int seconds) { return start + seconds * 1000; };
    const struct {
        ConnState state;
        std::chrono::seconds after;
        std::optional<TunnelConnection> connection;
    } polls[] = {
        // The service says idle while it connects.
        {ConnState::Idle, 0s, std::nullopt},
        {ConnState::Connecting, 1s, used("vless", "de-1", "🇩🇪 Германия", "🇩🇪", std::nullopt)},
        {ConnState::Connected, 2s, used("vless", "de-1", "🇩🇪 Германия", "🇩🇪", at(3))},
        {ConnState::Connected, 60s, used("vless", "de-1", "🇩🇪 Германия", "🇩🇪", at(3))},
        {ConnState::Error, 1s, std::nullopt},
    };
    for (const auto& poll : polls) {
        rig.now += poll.after;
        rig.set(state(poll.state));
        watch.tick();
        EXPECT_EQ(watch.record().connection, poll.connection)
            << common::conn_state_name(poll.state) << " " << poll.after.count();
    }
    // The tray counts from the same start.
    EXPECT_EQ(rig.tray, (std::vector<TrayCall>{
                            {false, "", ""}, {true, "🇩🇪 Германия", "🇩🇪", at(3)}, {false, "", ""}}));
    EXPECT_EQ(member(rig.emitted[2], "connection"),
              R"({"kind":"vless","server":"de-1","name":"🇩🇪 Германия","flag":"🇩🇪","since":)" +
                  std::to_string(at(3)) + "}");
}

// A connect while a tunnel runs (a reconnect, another location) starts anew, whether or not the
// watch saw the tunnel down between.
TEST(TunnelConnection, ANewConnectTakesItsOwnStart) {
    WatchRig rig;
    TunnelWatch watch(rig.env());
    rig.name(kLocations);
    watch.note_connect("vless", "de-1", false);
    rig.set(state(ConnState::Connected));
    watch.tick();
    const std::int64_t first = epoch_ms(rig.now);
    rig.now += 10min;
    watch.note_connect("vless", "fi-1", false);
    watch.tick();
    EXPECT_EQ(watch.record().connection,
              used("vless", "fi-1", "🇫🇮 Финляндия", "🇫🇮", first + 600000));
    EXPECT_EQ(rig.tray.back(), (TrayCall{true, "🇫🇮 Финляндия", "🇫🇮", first + 600000}));
}

TEST(TunnelConnection, KeptForAClientStartedAgainWhileTheTunnelRuns) {
    WatchRig rig;
    rig.kept.emplace();
    const std::int64_t start = epoch_ms(rig.now);
    {
        TunnelWatch watch(rig.env());
        rig.name(kLocations);
        watch.note_connect("wg", "fi-1", true);
        rig.set(state(ConnState::Connecting));
        watch.tick();
        EXPECT_EQ(*rig.kept, std::nullopt) << "kept only once it has its start";
        rig.set(state(ConnState::Connected));
        watch.tick();
    }
    const auto kept = used("wg", "fi-1", "🇫🇮 Финляндия", "🇫🇮", start);
    EXPECT_EQ(*rig.kept, kept);

    // [what the service answers first, what was kept, the connection expected]
    rig.now += 1h;
    const std::int64_t later = epoch_ms(rig.now);
    auto damaged = kept;
    damaged.since = later + 5000;
    const struct {
        Reply first;
        std::optional<TunnelConnection> stored;
        std::optional<TunnelConnection> connection;
        std::optional<TunnelConnection> left;
    } cases[] = {
        // The tunnel runs on: from its own start, at its place.
        {state(ConnState::Connected), kept, kept, kept},
        // A start in the future is no start: now.
        {state(ConnState::Connected), damaged, used("wg", "fi-1", "🇫🇮 Финляндия", "🇫🇮", later),
         used("wg", "fi-1", "🇫🇮 Финляндия", "🇫🇮", later)},
        // Nothing kept: the tunnel up, where to unknown.
        {state(ConnState::Connected), std::nullopt, used("", "", "", "", later),
         used("", "", "", "", later)},
        // The tunnel went while the client was away: forgotten.
        {state(ConnState::Idle), kept, std::nullopt, std::nullopt},
        // Not known yet while the service does not answer: kept as it was.
        {no_answer(), kept, std::nullopt, kept},
    };
    for (const auto& c : cases) {
        rig.kept = c.stored;
        rig.set(c.first);
        TunnelWatch watch(rig.env());
        watch.tick();
        EXPECT_EQ(watch.record().connection, c.connection);
        EXPECT_EQ(*rig.kept, c.left);
    }
}

}  // namespace
}  // namespace velka::core::testing
