#include "velka/core/shell/tray.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

using namespace velka::core;

TEST(Tray, FramesAreRedSilhouettesWithScaledAlpha) {
    RgbaImage icon{3, 1, {10, 20, 30, 255, 1, 2, 3, 1, 9, 9, 9, 0}};
    const RgbaImage a = make_frame(icon, 1.0f);
    const RgbaImage b = make_frame(icon, 0.32f);
    EXPECT_EQ(a.rgba, (std::vector<std::uint8_t>{216, 24, 28, 255, 216, 24, 28, 1, 0, 0, 0, 0}));
    EXPECT_EQ(b.rgba, (std::vector<std::uint8_t>{216, 24, 28, 81, 216, 24, 28, 0, 0, 0, 0, 0}));
}

TEST(Tray, TextsOfBytesDurationAndName) {
    const std::vector<std::pair<std::uint64_t, std::string>> bytes{
        {0, "0 Б"},
        {999, "999 Б"},
        {1000, "1 КБ"},
        {1499, "1 КБ"},
        {1500, "2 КБ"},
        {2500, "2 КБ"},
        {999'999, "1000 КБ"},
        {1'000'000, "1.0 МБ"},
        {1'250'000, "1.2 МБ"},
        {999'999'999, "1000.0 МБ"},
        {1'000'000'000, "1.00 ГБ"},
    };
    for (const auto& [n, text] : bytes) EXPECT_EQ(format_bytes(n), text) << n;

    const std::vector<std::pair<std::uint64_t, std::string>> durations{
        {0, "00:00"}, {59, "00:59"}, {3599, "59:59"}, {3600, "1:00:00"}, {90'061, "25:01:01"}};
    for (const auto& [s, text] : durations) EXPECT_EQ(format_duration(s), text) << s;

    EXPECT_EQ(tray_name("🇩🇪", "Германия"), "🇩🇪 Германия");
    EXPECT_EQ(tray_name("", "Германия"), "Германия");
    EXPECT_EQ(tray_name("🇩🇪", ""), "🇩🇪");
    EXPECT_EQ(tray_name("", ""), "Подключено");
}

namespace {

struct RecordingIcon : TrayIcon {
    std::vector<std::uint8_t> last_alpha_pixel;
    std::string tooltip = "Velka VPN";
    void set_image(const RgbaImage& image) override {
        last_alpha_pixel.assign(image.rgba.begin(), image.rgba.begin() + 4);
    }
    void set_tooltip(std::string_view text) override { tooltip = text; }
};

// Keeps each animation's tick; the test calls them, each call a frame later than the last.
struct ManualRuntime {
    std::vector<std::function<bool()>> animations;
    std::chrono::system_clock::time_point clock{std::chrono::hours(480000)};
    std::function<void()> on_now;

    TrayEnvironment env() {
        TrayEnvironment e;
        e.repeat = [this](std::chrono::milliseconds period, std::function<bool()> tick) {
            EXPECT_EQ(period, std::chrono::milliseconds(700));
            animations.push_back(std::move(tick));
        };
        e.now = [this] {
            if (on_now) on_now();
            return clock;
        };
        return e;
    }
};

}  // namespace

TEST(Tray, ConnectedTooltipThenIdleWinsOverASupersededTick) {
    RecordingIcon icon;
    ManualRuntime rt;
    auto tray = TrayState::create(icon, RgbaImage{1, 1, {0, 0, 0, 255}}, rt.env());

    // The tunnel began a minute and a half before: the time counts from its start.
    tray->set_state(true, "Германия", "🇩🇪", rt.clock - std::chrono::seconds(90));
    tray->set_counters(1'250'000, 999);
    EXPECT_EQ(icon.last_alpha_pixel, (std::vector<std::uint8_t>{216, 24, 28, 255}));
    ASSERT_EQ(rt.animations.size(), 1u);
    EXPECT_TRUE(rt.animations[0]());
    EXPECT_EQ(icon.tooltip, "🇩🇪 Германия\n↓ 1.2 МБ   ↑ 999 Б\n⏱ 01:30");
    // The next frame is the faint one.
    EXPECT_TRUE(rt.animations[0]());
    EXPECT_EQ(icon.last_alpha_pixel, (std::vector<std::uint8_t>{216, 24, 28, 81}));

    // Connected again: the first animation ends at its next tick, the new one pulses.
    tray->set_state(true, "", "", rt.clock);
    ASSERT_EQ(rt.animations.size(), 2u);
    EXPECT_FALSE(rt.animations[0]());
    // The page disconnects while a tick makes its tooltip: the tick must not repaint.
    rt.on_now = [&] { tray->set_state(false, "", "", {}); };
    EXPECT_FALSE(rt.animations[1]()) << "its tooltip sees the disconnect, and the animation ends";
    EXPECT_EQ(icon.tooltip, "Velka VPN");
    EXPECT_EQ(icon.last_alpha_pixel, (std::vector<std::uint8_t>{0, 0, 0, 255}));
}

// The tray asks nobody for the traffic: it shows the counters told last, of its own connection.
TEST(Tray, TheTooltipShowsTheCountersToldForItsConnection) {
    RecordingIcon icon;
    ManualRuntime rt;
    auto tray = TrayState::create(icon, RgbaImage{1, 1, {0, 0, 0, 255}}, rt.env());
    const auto start = rt.clock;
    const auto later = start + std::chrono::minutes(5);
    // [counters told, then the connection's start set: the first tooltip's traffic line]
    const struct {
        std::optional<std::pair<std::uint64_t, std::uint64_t>> told;
        std::chrono::system_clock::time_point since;
        std::string traffic;
    } steps[] = {
        {std::nullopt, start, "↓ 0 Б   ↑ 0 Б"},
        // The same connection set again (named anew) keeps what was told.
        {std::pair{2500, 1000}, start, "↓ 2 КБ   ↑ 1 КБ"},
        // Another one starts from nothing.
        {std::nullopt, later, "↓ 0 Б   ↑ 0 Б"},
    };
    for (const auto& step : steps) {
        if (step.told) tray->set_counters(step.told->first, step.told->second);
        tray->set_state(true, "Германия", "🇩🇪", step.since);
        EXPECT_TRUE(rt.animations.back()());
        EXPECT_NE(icon.tooltip.find(step.traffic), std::string::npos) << icon.tooltip;
    }
}

TEST(Tray, MenuOrderAndEvents) {
    std::vector<std::string_view> ids;
    for (const auto& item : tray_menu()) ids.push_back(item.id);
    EXPECT_EQ(ids, (std::vector<std::string_view>{"show", "connect", "disconnect", "support",
                                                  "account", "", "quit"}));
    EXPECT_EQ(tray_menu_event("support"), "tray:open-support");
    EXPECT_EQ(tray_menu_event("account"), "tray:open-account");
    EXPECT_FALSE(tray_menu_event("show"));
    EXPECT_FALSE(tray_menu_event("quit"));
}

// Signed out, no main screen hears the page items: they show the window, whose sign-in screen is
// the way on, rather than doing nothing.
TEST(Tray, PageItemsSignedOutShowTheWindow) {
    struct Case {
        std::string_view id;
        bool signed_in;
        bool show_window;
        std::optional<std::string_view> event;
    };
    const Case cases[] = {
        {"connect", true, false, "tray:connect"},
        {"disconnect", true, false, "tray:disconnect"},
        {"support", true, false, "tray:open-support"},
        {"account", true, false, "tray:open-account"},
        {"connect", false, true, std::nullopt},
        {"disconnect", false, true, std::nullopt},
        {"support", false, true, std::nullopt},
        {"account", false, true, std::nullopt},
        {"show", false, false, std::nullopt},
        {"quit", false, false, std::nullopt},
        {"no-such-item", false, false, std::nullopt},
    };
    for (const auto& c : cases) {
        const TrayMenuAction action = tray_menu_action(c.id, c.signed_in);
        EXPECT_EQ(action.show_window, c.show_window) << c.id << " " << c.signed_in;
        EXPECT_EQ(action.event, c.event) << c.id << " " << c.signed_in;
    }
}
