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
            icon_, idle_, {.repeat = [this](std::chrono::milliseconds, std::function<bool()> tick) {
                animations_.push_back(std::move(tick));
            }});
        app_->background = std::make_unique<BackgroundWork>(BackgroundEnvironment{
            .tunnel = tunnel_watch_environment(*app_->state, app_->recorder, tray_.get())});
        watch_ = &app_->background->tunnel();
    }

    // The application's watch anew, its tray's texts while connected added to `shown`.
    void watch_with_tray_names(std::vector<std::string>& shown) {
        TunnelWatchEnvironment env =
            tunnel_watch_environment(*app_->state, app_->recorder, nullptr);
        env.set_tray = [&shown](bool connected, std::string name, std::string flag,
                                std::chrono::system_clock::time_point) {
            if (connected) shown.push_back(tray_name(flag, name));
        };
        app_->background = std::make_unique<BackgroundWork>(BackgroundEnvironment{.tunnel = env});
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
    std::vector<std::function<bool()>> animations_;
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
    watch_with_tray_names(shown);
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

// A list that arrives while the tunnel runs names its location at once: the record and the tray.
TEST_F(TunnelWatchAppTest, AListThatArrivesLaterNamesTheRunningTunnel) {
    sign_in();
    service_->on("status", R"({"type":"state","state":"connected"})");
    watch_->note_connect("wg", "wg-fi", false);
    watch_->tick();
    EXPECT_EQ(watch_->record().connection->name, "");
    script("GET", "/nodes",
           test::Reply{.body = R"({"nodes":[{"code":"wg-fi","name":"🇫🇮 Helsinki","flag":"🇫🇮"}]})"});
    ASSERT_TRUE(call("get_nodes", R"({"prefer":"wg"})").has_value());
    ASSERT_TRUE(watch_->record().connection);
    EXPECT_EQ(watch_->record().connection->name, "Helsinki");
    EXPECT_EQ(watch_->record().connection->flag, "🇫🇮");
    EXPECT_NE(tunnel_events().back().find(R"("name":"Helsinki")"), std::string::npos);
}

// Whatever code the tunnel runs to, its record names a place, and the tray shows it: for the
// backend's choice, the location its configuration came for as a list names it, else "Авто".
TEST_F(TunnelWatchAppTest, AConnectToTheBackendsChoiceNamesTheLocationItsConfigurationCameFor) {
    std::vector<std::string> shown;
    watch_with_tray_names(shown);
    sign_in();
    script("GET", "/nodes",
           test::Reply{.body = R"({"nodes":[{"code":"de-1","name":"🇩🇪 Германия","flag":"🇩🇪"},)"
                               R"({"code":"nl-1","name":"🇳🇱 Нидерланды","flag":"🇳🇱"}]})"});
    ASSERT_TRUE(call("get_nodes", R"({"prefer":"vless"})").has_value());
    const auto vless = [](std::string_view selector) {
        return std::string(R"({"inbounds":[{"type":"tun"}],"outbounds":[)") +
               std::string(selector) +
               R"({"type":"vless","tag":"de-1","server":"127.0.0.1","server_port":443},)"
               R"({"type":"vless","tag":"nl-1","server":"127.0.0.1","server_port":443},)"
               R"({"type":"vless","tag":"tr-9","server":"127.0.0.1","server_port":443},)"
               R"({"type":"direct","tag":"direct"}],"route":{"final":"proxy"}})";
    };
    const std::string wireguard =
        R"({"endpoints":[{"type":"wireguard","tag":"wg","peers":[{"public_key":"k"}]}],)"
        R"("inbounds":[{"type":"tun"}],"outbounds":[{"type":"direct","tag":"direct"}],)"
        R"("route":{"final":"wg"}})";
    // [the connect's arguments, the configuration the backend sends, the connection's server,
    // name and flag, what the tray shows]
    const struct {
        std::string args;
        std::string config;
        std::string server, name, flag, tray;
    } cases[] = {
        {R"({"serverCode":"auto","prefer":"vless"})",
         vless(
             R"({"type":"selector","tag":"proxy","outbounds":["de-1","nl-1"],"default":"nl-1"},)"),
         "nl-1", "Нидерланды", "🇳🇱", "🇳🇱 Нидерланды"},
        // No server is the backend's choice too.
        {R"({"prefer":"vless"})",
         vless(R"({"type":"selector","tag":"proxy","outbounds":["de-1","nl-1"]},)"), "de-1",
         "Германия", "🇩🇪", "🇩🇪 Германия"},
        // A location no list named, and a configuration that names none.
        {R"({"serverCode":"auto","prefer":"vless"})",
         vless(R"({"type":"selector","tag":"proxy","outbounds":["tr-9"]},)"), "tr-9", "Авто", "",
         "Авто"},
        {R"({"serverCode":"auto","prefer":"vless"})",
         vless(R"({"type":"urltest","tag":"proxy","outbounds":["de-1","nl-1"]},)"), "auto", "Авто",
         "", "Авто"},
        {R"({"serverCode":"auto","prefer":"awg"})", wireguard, "auto", "Авто", "", "Авто"},
        // A location asked is named as the list names it, whatever the configuration says.
        {R"({"serverCode":"de-1","prefer":"vless"})",
         vless(R"({"type":"selector","tag":"proxy","outbounds":["nl-1"]},)"), "de-1", "Германия",
         "🇩🇪", "🇩🇪 Германия"},
    };
    for (const auto& c : cases) {
        // Each from a tunnel that is down.
        service_->on("status", R"({"type":"state","state":"idle"})");
        ASSERT_TRUE(call("vpn_status").has_value());
        service_->on("status", R"({"type":"state","state":"connected"})");
        script("GET", "/vpn-config", test::Reply{.body = c.config});
        shown.clear();
        ASSERT_EQ(call("vpn_connect", c.args), "\"connected\"") << c.args;
        ASSERT_TRUE(call("vpn_status").has_value());
        const auto connection = app_->background->tunnel().record().connection;
        ASSERT_TRUE(connection.has_value()) << c.args;
        EXPECT_EQ(connection->server, c.server) << c.args << " " << c.config;
        EXPECT_EQ(connection->name, c.name) << c.args << " " << c.config;
        EXPECT_EQ(connection->flag, c.flag) << c.args << " " << c.config;
        EXPECT_EQ(shown, std::vector<std::string>{c.tray}) << c.args << " " << c.config;
    }
}

}  // namespace
}  // namespace velka::core::testing
