/*
 * Feeds links in by direct handling, by the arguments of a second launch and by a JSON event
 * payload, then checks the pending token, the recorded events and window calls, and the log. An
 * accepted link stores its token, emits the event and shows the window, in that recorded order;
 * taking the token empties the slot. The fixture's test app supplies the recorder, a fake program
 * runner and a temporary folder, while one test starts a real second process.
 */
#include "velka/core/shell/deep_link.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "test_app.hpp"
#include "velka/common/log_store.hpp"
#include "velka/platform/single_instance.hpp"
#include "velka/platform/url_scheme.hpp"

namespace velka::core {
namespace {

namespace fs = std::filesystem;

class DeepLinkTest : public ::testing::Test {
  protected:
    // Set before the test body runs, so that the runtime folder is already the temporary one when
    // a test asks for the instance socket path.
    void SetUp() override { ::setenv("XDG_RUNTIME_DIR", t_.dir.path.c_str(), 1); }

    std::string app_log() { return common::read_log_tail("app", 1 << 16); }

    testing::TestApp t_;
    // These references bind to parts of t_, so t_ must stay declared above them.
    testing::Recorder& recorder_ = t_.recorder;
    platform::FakeProcessRunner& runner_ = t_.runner;
    const fs::path& root_ = t_.dir.path;
    AppHandle app() { return t_.handle(); }
};

TEST_F(DeepLinkTest, AcceptedLinkIsKeptAnnouncedAndShown) {
    auto a = app();
    handle_deep_link(a, " VELKAVPN://AUTH/?token=abc&brand=VELKA\n");
    EXPECT_EQ(recorder_.seen(), (std::vector<std::string>{"event deeplink:auth \"abc\"", "show"}));
    EXPECT_NE(app_log().find("deeplink: auth token received"), std::string::npos);
    EXPECT_EQ(app_log().find("abc"), std::string::npos) << "the token is never logged";

    // A newer link replaces the waiting token; taking it leaves nothing behind.
    handle_deep_link(a, "velkavpn://auth?token=second");
    EXPECT_EQ(take_pending_deeplink(a), "second");
    EXPECT_EQ(take_pending_deeplink(a), std::nullopt);
}

TEST_F(DeepLinkTest, IgnoredLinksChangeNothing) {
    auto a = app();
    // Parameter names are case-sensitive, and a repeated token with an empty second value drops
    // the link instead of falling back to abc.
    for (const char* text :
         {"velkavpn://auth", "velkavpn://login?token=abc", "velkavpn://auth?Token=abc",
          "velkavpn://auth?token=abc&token=", "/usr/bin/velka_vpn"})
        handle_deep_link(a, text);
    EXPECT_TRUE(recorder_.seen().empty());
    EXPECT_EQ(take_pending_deeplink(a), std::nullopt);
    EXPECT_EQ(app_log().find("deeplink"), std::string::npos);
}

TEST_F(DeepLinkTest, ForeignBrandIsLoggedAndIgnored) {
    auto a = app();
    handle_deep_link(a, "velkavpn://auth?token=abc&brand=other");
    // velk is a prefix of the accepted brand velka, so this link is refused only if the whole name
    // is compared.
    handle_deep_link(a, "velkavpn://auth?token=abc&brand=velk");
    EXPECT_TRUE(recorder_.seen().empty());
    EXPECT_EQ(take_pending_deeplink(a), std::nullopt);
    EXPECT_NE(app_log().find("deeplink: brand mismatch (other), ignored"), std::string::npos);
    EXPECT_NE(app_log().find("deeplink: brand mismatch (velk), ignored"), std::string::npos);
}

TEST_F(DeepLinkTest, SecondInstanceShowsTheWindowFirst) {
    auto a = app();
    on_second_instance(a, {"/usr/bin/velka_vpn", "velkavpn://auth?token=t1"});
    // The first show comes from the launch itself and the last from the link; the program path
    // among the arguments adds nothing.
    EXPECT_EQ(recorder_.seen(),
              (std::vector<std::string>{"show", "event deeplink:auth \"t1\"", "show"}));
}

TEST_F(DeepLinkTest, UrlEventIsTakenWholeOrNotAtAll) {
    auto a = app();
    // One bad entry, such as a number or text that is not a URL, discards the valid link beside
    // it.
    for (const char* payload :
         {R"(["velkavpn://auth?token=x", "not a url"])", R"(["velkavpn://auth?token=x", 5])",
          R"("velkavpn://auth?token=x")", "[", "{}"})
        on_deep_link_event(a, payload);
    EXPECT_TRUE(recorder_.seen().empty());

    on_deep_link_event(a, R"(["https://example.com/", "velkavpn://auth?token=y"])");
    EXPECT_EQ(recorder_.seen(), (std::vector<std::string>{"event deeplink:auth \"y\"", "show"}));
    EXPECT_EQ(take_pending_deeplink(a), "y");
}

// Two real processes: a later launch hands its link to this running client and ends.
TEST_F(DeepLinkTest, LaterLaunchHandsItsLinkToTheRunningClient) {
    auto a = app();
    // The callback holds a by reference, so a has to outlive the instance; declaring it first
    // ensures that.
    auto instance = platform::claim_single_instance(
        platform::default_instance_socket_path(), {{"velka_vpn"}, "/"},
        [&a](platform::InstanceArgs args) { on_second_instance(a, args.args); });
    ASSERT_TRUE(instance.has_value()) << instance.error();
    ASSERT_NE(*instance, nullptr);

    const fs::path launcher =
        fs::path(std::getenv("VELKA_BUILD_DIR")) / "ui-core" / "tools" / "velka-second-launch";
    auto later = platform::system_process_runner().run_capture(
        {launcher.native(), "velkavpn://auth?token=from-second"}, std::chrono::seconds(20));
    ASSERT_TRUE(later.has_value()) << later.error();
    EXPECT_EQ(later->status.code, 0) << later->err;

    // The link arrives from another process, so the test waits for the three records, show, event
    // and show, before comparing them.
    ASSERT_TRUE(recorder_.wait_for(3));
    EXPECT_EQ(recorder_.seen(),
              (std::vector<std::string>{"show", "event deeplink:auth \"from-second\"", "show"}));
    EXPECT_EQ(take_pending_deeplink(a), "from-second");
}

TEST_F(DeepLinkTest, FailedSchemeRegistrationIsLogged) {
    auto a = app();
    // Fails every run with this text; the log line must then carry it with xdg-mime named in
    // front.
    runner_.on_run = [](const std::vector<std::string>&) {
        return std::expected<platform::CaptureResult, std::string>(
            std::unexpected(std::string("No such file or directory (os error 2)")));
    };
    register_deep_link_scheme(a, {.scheme = "velkavpn",
                                  .app_name = "Velka VPN",
                                  .program = "/opt/velka/velka_vpn",
                                  .applications_dir = root_ / "applications"});
    EXPECT_NE(app_log().find("deeplink register_all failed: xdg-mime: No such file or directory "
                             "(os error 2)"),
              std::string::npos)
        << app_log();
}

}  // namespace
}  // namespace velka::core
