#include "velka/core/shell/tray.hpp"

#include <gtest/gtest.h>

#include <deque>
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

// Runs spawned jobs by hand, one tick at a time: the sleep hands control back to the test.
struct ManualRuntime {
    std::deque<std::function<void()>> jobs;
    std::chrono::system_clock::time_point clock{std::chrono::hours(480000)};
    std::pair<std::uint64_t, std::uint64_t> stats{0, 0};
    std::function<void()> on_stats;

    TrayEnvironment env() {
        TrayEnvironment e;
        e.fetch_stats = [this] {
            if (on_stats) on_stats();
            return stats;
        };
        e.sleep = [this](std::chrono::milliseconds d) {
            clock += d;
            throw d;  // leave the loop: the test decides whether a next tick runs
        };
        e.spawn = [this](std::function<void()> job) { jobs.push_back(std::move(job)); };
        e.now = [this] { return clock; };
        return e;
    }
};

void run_one(ManualRuntime& rt) {
    auto job = std::move(rt.jobs.front());
    rt.jobs.pop_front();
    try {
        job();
    } catch (std::chrono::milliseconds) {
    }
}

}  // namespace

TEST(Tray, ConnectedTooltipThenIdleWinsOverASupersededTick) {
    RecordingIcon icon;
    ManualRuntime rt;
    rt.stats = {1'250'000, 999};
    auto tray = TrayState::create(icon, RgbaImage{1, 1, {0, 0, 0, 255}}, rt.env());

    // The tunnel began a minute and a half before: the time counts from its start.
    tray->set_state(true, "Германия", "🇩🇪", rt.clock - std::chrono::seconds(90));
    EXPECT_EQ(icon.last_alpha_pixel, (std::vector<std::uint8_t>{216, 24, 28, 255}));
    ASSERT_EQ(rt.jobs.size(), 1u);
    run_one(rt);
    EXPECT_EQ(icon.tooltip, "🇩🇪 Германия\n↓ 1.2 МБ   ↑ 999 Б\n⏱ 01:30");

    // The page disconnects while a tick waits for the service: the tick must not repaint.
    tray->set_state(true, "", "", rt.clock);
    rt.on_stats = [&] { tray->set_state(false, "", "", {}); };
    ASSERT_EQ(rt.jobs.size(), 1u);
    run_one(rt);  // its stats request sees the disconnect
    EXPECT_EQ(icon.tooltip, "Velka VPN");
    EXPECT_EQ(icon.last_alpha_pixel, (std::vector<std::uint8_t>{0, 0, 0, 255}));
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
