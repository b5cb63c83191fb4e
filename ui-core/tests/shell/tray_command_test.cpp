// The page's tray_set_state reaches the tray through the command table.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_app.hpp"
#include "velka/core/commands.hpp"
#include "velka/core/shell/tray.hpp"

namespace velka::core {
namespace {

// Records what the tray paints, oldest first, so that back() is what the user would see now.
class PaintedIcon final : public TrayIcon {
  public:
    void set_image(const RgbaImage& image) override { images.push_back(image); }
    void set_tooltip(std::string_view text) override { tooltips.emplace_back(text); }
    std::vector<RgbaImage> images;
    std::vector<std::string> tooltips;
};

TEST(TrayCommand, SetsTheTrayStateFromThePage) {
    testing::TestApp t;
    PaintedIcon icon;
    const RgbaImage idle{1, 1, {10, 20, 30, 255}};
    // Spawned animation jobs are kept here and not run, so the red image below was painted during
    // the command call itself. Declared before tray because spawn refers to it.
    std::vector<std::function<void()>> animations;
    auto tray = TrayState::create(
        icon, idle,
        {.fetch_stats = [] { return std::pair<std::uint64_t, std::uint64_t>{}; },
         .sleep = [](std::chrono::milliseconds) {},
         .spawn = [&](std::function<void()> job) { animations.push_back(std::move(job)); }});
    const CommandTable table = build_command_table();
    AppHandle app = t.handle();
    // The handle gets a plain pointer from tray, which must stay alive while commands run.
    app.tray = tray.get();

    struct Call {
        std::string args;
        CommandResult reply;
        // The rows share one tray, so generation and animations are running totals: connecting
        // makes 1 and 1, disconnecting 2 and 1, and a rejected call changes neither.
        std::uint64_t generation;
        std::size_t animations;
        RgbaImage last_image;
    };
    // First frame for the opaque idle pixel: the colour becomes the pulse red and alpha 255 is
    // kept.
    const RgbaImage red{1, 1, {216, 24, 28, 255}};
    const Call calls[] = {
        {R"({"connected":true,"country":"Германия","flag":"🇩🇪"})", "null", 1, 1, red},
        {R"({"connected":false,"country":"","flag":""})", "null", 2, 1, idle},
        {R"({"connected":"yes","country":"","flag":""})",
         std::unexpected(
             "invalid args `connected` for command `tray_set_state`: invalid type: string "
             "\"yes\", expected a boolean"),
         2, 1, idle},
        {R"({"connected":true})",
         std::unexpected("invalid args `country` for command `tray_set_state`: command "
                         "tray_set_state missing required key country"),
         2, 1, idle},
    };
    for (const Call& c : calls) {
        std::optional<CommandResult> reply;
        ASSERT_TRUE(table.dispatch(app, "tray_set_state", testing::call_args(c.args),
                                   [&reply](CommandResult r) { reply = std::move(r); }));
        ASSERT_TRUE(reply.has_value()) << "a main-thread command answers at once";
        EXPECT_EQ(*reply, c.reply) << c.args;
        EXPECT_EQ(tray->generation(), c.generation) << c.args;
        EXPECT_EQ(animations.size(), c.animations) << c.args;
        ASSERT_FALSE(icon.images.empty());
        EXPECT_EQ(icon.images.back().rgba, c.last_image.rgba) << c.args;
    }
    // The rejected calls after the disconnect must not have touched the tooltip either.
    EXPECT_EQ(icon.tooltips.back(), kIdleTooltip);
}

// The handle's tray is left unset here; the command still succeeds and answers null.
TEST(TrayCommand, AnswersNullBeforeTheTrayExists) {
    testing::TestApp t;
    AppHandle app = t.handle();
    std::optional<CommandResult> reply;
    build_command_table().dispatch(
        app, "tray_set_state", testing::call_args(R"({"connected":true,"country":"x","flag":""})"),
        [&reply](CommandResult r) { reply = std::move(r); });
    // An empty optional is unequal to a CommandResult, so this also fails when no answer came.
    EXPECT_EQ(reply, CommandResult("null"));
}

}  // namespace
}  // namespace velka::core
