// The application's tunnel watch against a stub service: the tray follows the tunnel with no page
// involved, the page hears of a change once, and vpn_status polls through the watch.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "tunnel_world.hpp"
#include "velka/core/background/background_work.hpp"
#include "velka/core/shell/tray.hpp"

namespace velka::core::testing {
namespace {

class PaintedIcon final : public TrayIcon {
  public:
    void set_image(const RgbaImage& image) override { images.push_back(image); }
    void set_tooltip(std::string_view text) override { tooltips.emplace_back(text); }
    std::vector<RgbaImage> images;
    std::vector<std::string> tooltips;
};

class TunnelWatchAppTest : public TunnelTest {
  protected:
    void SetUp() override {
        TunnelTest::SetUp();
        tray_ = TrayState::create(
            icon_, idle_,
            {.fetch_stats = [] { return std::pair<std::uint64_t, std::uint64_t>{}; },
             .sleep = [](std::chrono::milliseconds) {},
             .spawn =
                 [this](std::function<void()> job) { animations_.push_back(std::move(job)); }});
        app_->background = std::make_unique<BackgroundWork>(BackgroundEnvironment{
            .tunnel = tunnel_watch_environment(*app_->state, app_->recorder, tray_.get())});
        watch_ = &app_->background->tunnel();
    }

    std::vector<std::string> tunnel_events() {
        std::vector<std::string> out;
        for (const auto& e : app_->recorder.seen())
            if (e.starts_with("event tunnel:state ")) out.push_back(e.substr(19));
        return out;
    }
    std::size_t status_requests() const {
        return static_cast<std::size_t>(
            std::ranges::count(service_->cmds(), std::string("status")));
    }

    PaintedIcon icon_;
    const RgbaImage idle_{1, 1, {10, 20, 30, 255}};
    const RgbaImage red_{1, 1, {216, 24, 28, 255}};
    std::vector<std::function<void()>> animations_;
    std::shared_ptr<TrayState> tray_;
    TunnelWatch* watch_ = nullptr;
};

TEST_F(TunnelWatchAppTest, TheTrayFollowsTheServiceWithoutThePage) {
    // What the watch told when it was made (whether sing-box is found) is the starting point.
    const std::uint64_t generation = tray_->generation();
    const std::size_t told = tunnel_events().size();
    service_->on("status", R"({"type":"state","state":"connected"})");
    EXPECT_TRUE(watch_->tick());
    EXPECT_FALSE(watch_->tick());
    EXPECT_EQ(tray_->generation(), generation + 1);
    EXPECT_EQ(animations_.size(), 1u) << "connected, the tray pulses";
    ASSERT_FALSE(icon_.images.empty());
    EXPECT_EQ(icon_.images.back().rgba, red_.rgba);
    EXPECT_EQ(tunnel_events().size(), told + 1);

    service_->on("status", R"({"type":"state","state":"idle"})");
    EXPECT_TRUE(watch_->tick());
    EXPECT_EQ(tray_->generation(), generation + 2);
    EXPECT_EQ(icon_.images.back().rgba, idle_.rgba);
    EXPECT_EQ(icon_.tooltips.back(), kIdleTooltip);
    EXPECT_EQ(tunnel_events().size(), told + 2);
}

// Whether the background runs or not, vpn_status asks the service once and answers the record; a
// change it finds reaches the page as every change does.
TEST_F(TunnelWatchAppTest, VpnStatusPollsThroughTheWatch) {
    service_->on("status", R"({"type":"state","state":"error","error":"соединение разорвано"})");
    const std::size_t asked = status_requests();
    const std::size_t told = tunnel_events().size();
    const CommandResult answer = call("vpn_status");
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(status_requests(), asked + 1);
    EXPECT_EQ(*answer, watch_->record_json());
    EXPECT_EQ(*answer,
              R"({"state":"error","error":"VPN-соединение разорвано. Подключитесь снова.",)"
              R"("code":null,"block":false,"service":"up","service_error":null,)"
              R"("singbox_missing":)" +
                  std::string(watch_->record().singbox_missing ? "true" : "false") +
                  R"(,"connection":null})");
    ASSERT_EQ(tunnel_events().size(), told + 1);
    EXPECT_EQ(tunnel_events().back(), *answer);
    // Nothing changed: nothing more is told.
    EXPECT_EQ(call("vpn_status"), answer);
    EXPECT_EQ(tunnel_events().size(), told + 1);
}

// What the tunnel uses is kept in the product folder: a client started again while the tunnel runs
// finds its place and start there; a file that is not the watch's counts as nothing kept.
TEST_F(TunnelWatchAppTest, WhatTheTunnelUsesIsKeptInTheProductFolder) {
    TunnelWatchEnvironment env = tunnel_watch_environment(*app_->state, app_->recorder, nullptr);
    const TunnelConnection connection{.kind = "vless",
                                      .server = "de-1",
                                      .name = "🇩🇪 Германия",
                                      .flag = "🇩🇪",
                                      .since = 1700000000123};
    EXPECT_EQ(env.recall(), std::nullopt);
    env.keep(connection);
    EXPECT_EQ(env.recall(), connection);
    const auto file = app_->dir.product() / "tunnel.json";
    ASSERT_TRUE(std::filesystem::exists(file)) << file;
    env.keep(std::nullopt);
    EXPECT_FALSE(std::filesystem::exists(file));
    for (const char* text : {"not json", R"({"kind":"vless"})", "[]"}) {
        std::ofstream(file) << text;
        EXPECT_EQ(env.recall(), std::nullopt) << text;
    }

    // A watch made then, with the tunnel up, goes on from the kept start.
    env.keep(connection);
    service_->on("status", R"({"type":"state","state":"connected"})");
    app_->background = std::make_unique<BackgroundWork>(BackgroundEnvironment{
        .tunnel = tunnel_watch_environment(*app_->state, app_->recorder, nullptr)});
    const CommandResult answer = call("vpn_status");
    ASSERT_TRUE(answer.has_value());
    EXPECT_NE(answer->find(R"("connection":{"kind":"vless","server":"de-1","name":"🇩🇪 Германия",)"
                           R"("flag":"🇩🇪","since":1700000000123})"),
              std::string::npos)
        << *answer;
}

// The backend's name of a location begins with its flag; the tray puts the flag before the name
// itself, so the record names the location as the list shows it.
TEST_F(TunnelWatchAppTest, TheTrayNamesTheLocationWithOneFlag) {
    std::vector<std::string> shown;
    TunnelWatchEnvironment env = tunnel_watch_environment(*app_->state, app_->recorder, nullptr);
    env.set_tray = [&shown](bool connected, std::string name, std::string flag,
                            std::chrono::system_clock::time_point) {
        if (connected) shown.push_back(tray_name(flag, name));
    };
    app_->background = std::make_unique<BackgroundWork>(BackgroundEnvironment{.tunnel = env});
    sign_in();
    script("GET", "/nodes",
           test::Reply{.body = R"j({"nodes":[{"code":"de-1","name":"🇩🇪 Германия (твой)",)j"
                               R"("flag":"🇩🇪"}]})"});
    ASSERT_TRUE(call("get_nodes", R"({"prefer":"vless"})").has_value());
    app_->background->tunnel().note_connect("vless", "de-1", false);
    service_->on("status", R"({"type":"state","state":"connected"})");
    app_->background->tunnel().tick();
    EXPECT_EQ(shown, std::vector<std::string>{"🇩🇪 Германия"});
}

// A client started again may connect to a location of a list its page kept from before: the names
// of every list fetched are kept in the product folder; a file that is not the watch's counts as
// none kept.
TEST_F(TunnelWatchAppTest, TheListedLocationsAreKeptForAClientStartedAgain) {
    sign_in();
    script("GET", "/nodes",
           test::Reply{.body = R"({"nodes":[{"code":"de-1","name":"🇩🇪 Германия","flag":"🇩🇪"},)"
                               R"({"code":"fi-1","name":"🇫🇮 Финляндия","flag":"🇫🇮"}]})"});
    ASSERT_TRUE(call("get_nodes", R"({"prefer":"vless"})").has_value());
    // Another kind's list adds to what is known.
    script(
        "GET", "/nodes",
        test::Reply{.body = R"({"nodes":[{"code":"wg-nl","name":"🇳🇱 Амстердам","flag":"🇳🇱"}]})"});
    ASSERT_TRUE(call("get_nodes", R"({"prefer":"wg"})").has_value());
    service_->on("status", R"({"type":"state","state":"connected"})");
    const auto file = app_->dir.product() / "locations.json";
    // [what the file holds before the start, the server connected to, its name and flag]
    const struct {
        std::optional<std::string> text;
        std::string server, name, flag;
    } starts[] = {
        {std::nullopt, "fi-1", "Финляндия", "🇫🇮"},
        {std::nullopt, "wg-nl", "Амстердам", "🇳🇱"},
        {"not json", "fi-1", "", ""},
        {R"([{"code":"fi-1"}])", "fi-1", "", ""},
    };
    for (const auto& start : starts) {
        if (start.text) std::ofstream(file) << *start.text;
        app_->background = std::make_unique<BackgroundWork>(BackgroundEnvironment{
            .tunnel = tunnel_watch_environment(*app_->state, app_->recorder, nullptr)});
        app_->background->tunnel().note_connect("vless", start.server, false);
        app_->background->tunnel().tick();
        const auto connection = app_->background->tunnel().record().connection;
        ASSERT_TRUE(connection.has_value());
        EXPECT_EQ(connection->name, start.name) << start.server << " " << start.text.value_or("");
        EXPECT_EQ(connection->flag, start.flag) << start.server << " " << start.text.value_or("");
    }
}

}  // namespace
}  // namespace velka::core::testing
