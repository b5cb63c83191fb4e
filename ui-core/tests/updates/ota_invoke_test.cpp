// velka-invoke carries the real updater: with no update host reachable, the page gets the
// updater's own text, and nothing leaves loopback (the backend's requests go to a closed port as
// their proxy).

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "velka/platform/process.hpp"
#include "velka/test_support/temp_dir.hpp"

namespace velka::core {
namespace {

TEST(OtaInvokeTest, TheRealUpdaterAnswers) {
    const char* build = std::getenv("VELKA_BUILD_DIR");
    ASSERT_NE(build, nullptr) << "VELKA_BUILD_DIR is set by the test runner";
    test::TempDir tmp;
    const std::string root = tmp.path.native();
    for (const char* command : {"ota_check", "ota_install"}) {
        auto r = platform::system_process_runner().run_capture(
            {"env", "-i", "PATH=/usr/bin:/bin", "HOME=" + root, "LOCALAPPDATA=" + root,
             "VELKA_SERVICE_DIR=" + root + "/service", "VELKA_SOCKET_PATH=" + root + "/none.sock",
             "https_proxy=http://127.0.0.1:9", "no_proxy=",
             (std::filesystem::path(build) / "ui-core" / "tools" / "velka-invoke").native(),
             command},
            std::chrono::seconds(60));
        ASSERT_TRUE(r.has_value()) << r.error();
        EXPECT_EQ(r->status.code, 1) << command;
        EXPECT_TRUE(r->err.starts_with("сервер обновлений недоступен: "))
            << command << ": " << r->err;
    }
}

}  // namespace
}  // namespace velka::core
