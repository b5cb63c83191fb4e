// The shipped service reads no test switch: with the variables that give its test program short
// delays and a kill switch that only writes log lines, it still applies the real firewall. In a
// network namespace of this program's own, whose firewall is the only one it touches. And it loads
// none of the desktop's libraries.
#include <gtest/gtest.h>

#include <fstream>

#include "../private_network.hpp"
#include "velka/platform/process.hpp"
#include "velka/test_support/service_harness.hpp"

namespace {

using namespace std::chrono_literals;
using velka::service::testing::connect_line;
using velka::service::testing::g_private_network;
using velka::service::testing::ServiceHarness;
using velka::service::testing::table_present;

std::string bytes_of(const std::filesystem::path& program) {
    std::string bytes(std::filesystem::file_size(program), '\0');
    std::ifstream(program, std::ios::binary).read(bytes.data(), std::ssize(bytes));
    return bytes;
}

// Not even the names: the variables live in the test program's own main.
TEST(ShippedService, CarriesNoTestSwitch) {
    const std::string shipped = bytes_of(VELKA_SHIPPED_SERVICE_BIN);
    const std::string test_program = bytes_of(VELKA_SERVICE_BIN);
    ASSERT_FALSE(shipped.empty());
    for (const char* name : {"VELKA_TEST_TIMING", "VELKA_TEST_LINE_DEADLINE_MS", "VELKA_FIREWALL",
                             "VELKA_TEST_SINGBOX_RUN"}) {
        EXPECT_EQ(shipped.find(name), std::string::npos) << name;
        EXPECT_NE(test_program.find(name), std::string::npos) << "the check would not see " << name;
    }
}

// The service runs as root: it loads none of the desktop's libraries, which only the client needs
// (the secret store, program icons, the window). ldd follows what they would pull in, too.
TEST(ShippedService, LoadsNoDesktopLibrary) {
    const auto listed = velka::platform::system_process_runner().run_capture(
        {"ldd", VELKA_SHIPPED_SERVICE_BIN}, 60s);
    ASSERT_TRUE(listed && listed->status.success()) << (listed ? listed->err : listed.error());
    ASSERT_NE(listed->out.find("libc.so"), std::string::npos) << listed->out;
    for (const char* library :
         {"libglib-", "libgobject-", "libgio-", "libgdk_pixbuf-", "libsecret-", "libgtk-",
          "libwebkit2gtk-", "libnotify", "libayatana-"})
        EXPECT_EQ(listed->out.find(library), std::string::npos) << library << " in\n"
                                                                << listed->out;
}

TEST(ShippedService, AnswersNothingToTheTestSwitches) {
    if (!g_private_network) GTEST_SKIP() << "needs root for a network namespace of its own";
    auto nft = velka::platform::system_process_runner().run_capture({"nft", "list", "tables"}, 10s);
    if (!nft || !nft->status.success()) GTEST_SKIP() << "nftables does not work here";
    ASSERT_FALSE(table_present());

    for (const bool shipped : {false, true}) {
        SCOPED_TRACE(shipped ? "the shipped service" : "its test program");
        ServiceHarness service;
        if (shipped) service.set_program(VELKA_SHIPPED_SERVICE_BIN);
        service.set_env("VELKA_FIREWALL", "dry-run");
        service.set_env("VELKA_TEST_TIMING", "instant");
        ASSERT_NO_FATAL_FAILURE(service.start());
        // A tunnel asked for with the kill switch: the block goes up before sing-box starts, and
        // stands while it runs (whatever time its start takes on a loaded machine).
        const auto reply = service.request(connect_line(R"({"mode":"run"})", true));
        EXPECT_EQ(reply, R"({"type":"state","state":"connected"})") << reply;
        EXPECT_EQ(service.service_log().find("(dry-run)") == std::string::npos, shipped)
            << service.service_log();
        EXPECT_EQ(table_present(), shipped);
        service.request(R"({"cmd":"disconnect"})");
        EXPECT_FALSE(table_present());
    }
}

}  // namespace
