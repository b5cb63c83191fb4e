// The application's tunnel watch against a stub service: the tray follows the tunnel with no page
// involved, the page hears of a change once, and vpn_status answers the kept record.

#include <gtest/gtest.h>

#include <algorithm>

#include "tunnel_world.hpp"
#include "velka/core/shell/tray.hpp"
#include "velka/core/tunnel/tunnel_watch.hpp"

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
        app_->tray = tray_.get();
        AppHandle handle = app_->handle();
        watch_.emplace(tunnel_watch_environment(handle));
        app_->tunnel_watch = &*watch_;
    }
    void TearDown() override {
        watch_.reset();
        TunnelTest::TearDown();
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
    std::optional<TunnelWatch> watch_;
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

TEST_F(TunnelWatchAppTest, VpnStatusAnswersTheKeptRecordWithoutAskingTheService) {
    service_->on("status", R"({"type":"state","state":"error","error":"соединение разорвано"})");
    watch_->tick();
    const std::size_t asked = status_requests();
    const CommandResult answer = call("vpn_status");
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(*answer, watch_->record_json());
    EXPECT_EQ(*answer,
              R"({"state":"error","error":"VPN-соединение разорвано. Подключитесь снова.",)"
              R"("code":null,"block":false,"service":"up","service_error":null,)"
              R"("singbox_missing":)" +
                  std::string(watch_->record().singbox_missing ? "true" : "false") + "}");
    EXPECT_EQ(status_requests(), asked);
}

// Without a watch (the command driver), vpn_status asks the service once and reads it the same way.
TEST_F(TunnelWatchAppTest, WithoutAWatchVpnStatusAsksTheService) {
    app_->tunnel_watch = nullptr;
    service_->on("status", R"({"type":"state","state":"connected"})");
    const CommandResult answer = call("vpn_status");
    ASSERT_TRUE(answer.has_value());
    EXPECT_NE(answer->find(R"("state":"connected")"), std::string::npos) << *answer;
    EXPECT_NE(answer->find(R"("service":"up")"), std::string::npos) << *answer;
    service_.reset();
    EXPECT_NE(call("vpn_status")->find(R"("service":"never")"), std::string::npos);
}

}  // namespace
}  // namespace velka::core::testing
