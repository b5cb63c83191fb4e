// The shell's decisions that need no window: which pages and links the web view accepts, how the
// page's files are answered, what the page may post to the bridge, and how events are scripted.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <tuple>

#include "page/assets.hpp"
#include "page/bridge_message.hpp"
#include "page/events.hpp"
#include "page/files.hpp"
#include "page/origin.hpp"
#include "page/window_ground.hpp"
#include "velka/platform/atomic_file.hpp"
#include "velka/platform/scratch_folder.hpp"

namespace velka::app {
namespace {

TEST(PageOrigin, NavigationRules) {
    struct Case {
        std::string_view uri;
        Navigation expected;
    };
    const Case cases[] = {
        {"velka://app/index.html", Navigation::Allow},
        {"velka://app/assets/index-X.js?x=1#y", Navigation::Allow},
        {"velka://app", Navigation::Allow},
        // Look-alike hosts of the page's own scheme are other origins.
        {"velka://app.evil/index.html", Navigation::Refuse},
        {"velka://app@evil/index.html", Navigation::Refuse},
        {"velka://app:8080/index.html", Navigation::Refuse},
        {"velka://other/index.html", Navigation::Refuse},
        {"VELKA://app/index.html", Navigation::Refuse},
        {"https://example.org/pay", Navigation::OpenExternal},
        {"HTTP://example.org/", Navigation::OpenExternal},
        {"https://", Navigation::Refuse},
        {"file:///etc/passwd", Navigation::Refuse},
        {"javascript:alert(1)", Navigation::Refuse},
        {"data:text/html,<p>x</p>", Navigation::Refuse},
        {"about:blank", Navigation::Refuse},
        {"velkavpn://auth?token=t", Navigation::Refuse},
        {"", Navigation::Refuse},
    };
    for (const Case& c : cases) EXPECT_EQ(decide_navigation(c.uri), c.expected) << c.uri;
}

TEST(PageFiles, ServesTheTableUnderTheAppOriginOnly) {
    const Asset* index = find_asset("/index.html");
    // Must stop the test here, since `index->bytes` is read below and a null `index` would crash
    // the run.
    ASSERT_NE(index, nullptr) << "the front end was not embedded";

    // The URI and its path are passed separately, and both count: the last row of `missing` pairs
    // this same valid path with another host and must get 404.
    const PageFileReply served = serve_page_file("velka://app/index.html", "/index.html");
    EXPECT_EQ(served.status, 200);
    EXPECT_EQ(served.content_type, "text/html; charset=utf-8");
    EXPECT_EQ(served.body, index->bytes);

    struct Missing {
        std::string_view uri, path;
    };
    // Paths are looked up literally. `/` does not stand for the index page, a trailing slash is
    // not dropped, and `/../index.html` is not resolved to `/index.html`.
    const Missing missing[] = {
        {"velka://app/assets/none.js", "/assets/none.js"},
        {"velka://app/", "/"},
        {"velka://app/index.html/", "/index.html/"},
        {"velka://app/../index.html", "/../index.html"},
        {"velka://other/index.html", "/index.html"},
    };
    for (const Missing& m : missing) {
        const PageFileReply reply = serve_page_file(m.uri, m.path);
        EXPECT_EQ(reply.status, 404) << m.uri;
        // The status alone would not show that the page's bytes stay out of a refused reply.
        EXPECT_NE(reply.body, index->bytes) << m.uri;
    }
}

TEST(PageFiles, EveryScriptAndStyleOfTheTableHasItsType) {
    // Walks the embedded table itself, so a script or style added to the front end is covered
    // without a change here. Assets with other extensions are passed over.
    for (const Asset& asset : asset_table()) {
        if (asset.path.ends_with(".js")) {
            EXPECT_EQ(content_type_for(asset.path), "text/javascript; charset=utf-8") << asset.path;
        }
        if (asset.path.ends_with(".css")) {
            EXPECT_EQ(content_type_for(asset.path), "text/css; charset=utf-8") << asset.path;
        }
    }
}

TEST(BridgeMessage, CommandsAndPermittedOperations) {
    auto command = parse_bridge_message(R"({"cmd":"vpn_connect","args":{"serverCode":"de"}})");
    // The streamed `error()` is evaluated only when the assertion fails, which is the only time an
    // error exists. Stopping here also protects the `*command` below.
    ASSERT_TRUE(command.has_value()) << command.error();
    ASSERT_TRUE(std::holds_alternative<BridgeCommand>(*command));
    EXPECT_EQ(std::get<BridgeCommand>(*command).name, "vpn_connect");
    // Arguments are compared as serialised text, so this relies on `to_string` writing compact
    // JSON.
    EXPECT_EQ(common::json::to_string(std::get<BridgeCommand>(*command).args),
              R"({"serverCode":"de"})");

    auto bare = parse_bridge_message(R"({"cmd":"app_version"})");
    ASSERT_TRUE(bare.has_value());
    // A message without `args` yields an empty object, so handlers need not tell the two apart. An
    // explicit `"args":null` is different: the next test expects it to be refused.
    EXPECT_EQ(common::json::to_string(std::get<BridgeCommand>(*bare).args), "{}");

    struct Op {
        std::string_view name;
        FrameOp op;
    };
    // An operation the page may call needs its wire name paired with its `FrameOp` here; names
    // outside the permitted set are refused in the next test.
    const Op ops[] = {
        {"emit", FrameOp::Emit},
        {"window_minimize", FrameOp::WindowMinimize},
        {"window_can_minimize", FrameOp::WindowCanMinimize},
        {"window_close", FrameOp::WindowClose},
        {"window_start_dragging", FrameOp::WindowStartDragging},
        {"notification_permission_granted", FrameOp::NotificationPermissionGranted},
        {"notification_request_permission", FrameOp::NotificationRequestPermission},
        {"notification_show", FrameOp::NotificationShow},
    };
    for (const Op& o : ops) {
        // For `emit` this builds `{"op":"emit","args":{"a":1}}`.
        auto parsed = parse_bridge_message(std::string(R"({"op":")") + std::string(o.name) +
                                           R"(","args":{"a":1}})");
        ASSERT_TRUE(parsed.has_value()) << o.name << ": " << parsed.error();
        const auto& op = std::get<BridgeOperation>(*parsed);
        EXPECT_EQ(op.op, o.op) << o.name;
        // Parsing hands the arguments on without judging them: `a` means nothing in particular to
        // these operations, yet it must arrive.
        EXPECT_NE(op.args.find("a"), nullptr) << o.name;
    }
}

TEST(BridgeMessage, RefusesEverythingElse) {
    struct Case {
        std::string_view message;
        std::string_view error_part;
    };
    // Operation names are case-sensitive, so `Emit` fails where `emit` passes. A `null` member
    // counts as present with the wrong type, not as absent, which is why `{"op":null}` gets the
    // type error and not "exactly one of".
    const Case cases[] = {
        {R"({"op":"window_set_title","args":{"title":"x"}})",
         "operation `window_set_title` not allowed"},
        {R"({"op":"process_exit"})", "operation `process_exit` not allowed"},
        {R"({"op":"Emit"})", "operation `Emit` not allowed"},
        {R"({"cmd":"a","op":"emit"})", "exactly one of"},
        {R"({"args":{}})", "exactly one of"},
        {R"({"cmd":7})", "`cmd` is not a string"},
        {R"({"op":null})", "`op` is not a string"},
        {R"({"cmd":"a","args":[1]})", "`args` is not an object"},
        {R"({"cmd":"a","args":null})", "`args` is not an object"},
        {R"({"cmd":"a","extra":1})", "unknown member `extra`"},
        {R"(["cmd","a"])", "not an object"},
        {R"("text")", "not an object"},
        {R"({"cmd":"a")", "invalid bridge message"},
        {"", "invalid bridge message"},
    };
    for (const Case& c : cases) {
        auto parsed = parse_bridge_message(c.message);
        ASSERT_FALSE(parsed.has_value()) << c.message;
        // Only a part of the message is searched for, so the parser may add details of its own
        // around it.
        EXPECT_NE(parsed.error().find(c.error_part), std::string::npos)
            << c.message << " -> " << parsed.error();
    }
}

TEST(PageEvents, ScriptsHoldOnlyAQuotedNameAndAJsonValue) {
    struct Case {
        std::string_view name, payload;
        std::optional<std::string> script;
    };
    // The name becomes a JSON string literal, so its quotes are escaped and cannot close the
    // argument. The payload is parsed and written again: `{ "freeInSec" : 30 }` comes out as
    // `{"freeInSec":30}`. An empty payload drops the second argument, and text that is not exactly
    // one JSON value gives no script: `1);alert(1` starts with a valid 1 but has more behind it.
    // The `?.` makes the call do nothing while the page has not defined the function.
    const Case cases[] = {
        {"tray:connect", "", R"(window.__velka_emit?.("tray:connect"))"},
        {"deeplink:auth", R"("tok")", R"(window.__velka_emit?.("deeplink:auth","tok"))"},
        {"wg:busy", R"({ "freeInSec" : 30 })",
         R"(window.__velka_emit?.("wg:busy",{"freeInSec":30}))"},
        {R"(x");alert(1);(")", "null", R"(window.__velka_emit?.("x\");alert(1);(\"",null))"},
        {"e", "1);alert(1", std::nullopt},
        {"e", "{", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(event_script(c.name, c.payload), c.script) << c.name;
}

// The window's first frame takes the theme the page last said it is in; anything else in the
// file, or none, is the light one.
TEST(WindowGround, RemembersThePageThemeForTheNextStart) {
    auto folder = platform::ScratchFolder::create(std::filesystem::temp_directory_path() /
                                                  "velka-ground-test");
    ASSERT_TRUE(folder) << folder.error();
    const auto& dir = folder->path();
    // Checked before anything is remembered, so this is the answer for a folder with no stored
    // theme.
    EXPECT_EQ(remembered_theme(dir), PageTheme::Light);

    // The payloads are JSON text, hence the inner quotes. The absent results are spelled
    // `std::optional<PageTheme>()` because a braced range needs one common tuple type; a plain
    // `std::nullopt` would not compile.
    for (const auto& [name, payload, theme] :
         {std::tuple{"theme:changed", "\"dark\"", std::optional(PageTheme::Dark)},
          std::tuple{"theme:changed", "\"light\"", std::optional(PageTheme::Light)},
          std::tuple{"theme:changed", "\"sepia\"", std::optional<PageTheme>()},
          std::tuple{"theme:changed", "", std::optional<PageTheme>()},
          std::tuple{"window:visibility", "\"dark\"", std::optional<PageTheme>()}}) {
        EXPECT_EQ(theme_of_event(name, payload), theme) << name << " " << payload;
    }

    // Dark goes first because Light is also the fallback: reading Dark back proves the value was
    // stored, and the Light after it proves the old one was replaced.
    remember_theme(dir, PageTheme::Dark);
    EXPECT_EQ(remembered_theme(dir), PageTheme::Dark);
    remember_theme(dir, PageTheme::Light);
    EXPECT_EQ(remembered_theme(dir), PageTheme::Light);
    // The stored word must match in full; a single trailing newline is enough to fall back to
    // Light.
    ASSERT_TRUE(platform::write_file_atomic(dir / "window-theme", "dark\n"));
    EXPECT_EQ(remembered_theme(dir), PageTheme::Light);

    const GroundColour dark = ground_colour(PageTheme::Dark);
    // The outer parentheses keep the preprocessor from splitting the macro's arguments at the
    // commas inside the braces.
    EXPECT_EQ((std::tuple{dark.red, dark.green, dark.blue}),
              (std::tuple<std::uint8_t, std::uint8_t, std::uint8_t>{0x0E, 0x0F, 0x12}));
}

}  // namespace
}  // namespace velka::app
