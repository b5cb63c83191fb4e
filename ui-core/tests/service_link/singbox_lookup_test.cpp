// Where the client finds sing-box.

#include "velka/core/service_link/singbox_lookup.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "velka/test_support/temp_dir.hpp"

namespace velka::core {
namespace {

namespace fs = std::filesystem;

void touch(const fs::path& path, fs::perms mode = fs::perms::owner_all) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "#!/bin/sh\n";
    fs::permissions(path, mode);
}

class SingboxLookupTest : public ::testing::Test {
  protected:
    test::TempDir dir_;
};

// The service's rule: the environment's folder, the system's program, beside the service.
TEST_F(SingboxLookupTest, FindsSingboxOnlyByAbsolutePath) {
    const fs::path program = dir_.path / "program";
    const fs::path env = dir_.path / "env";
    const fs::path system = dir_.path / "usr-bin" / "sing-box";
    fs::create_directories(program);
    fs::create_directories(env);
    const auto places = [&](std::optional<fs::path> env_dir) {
        return SingboxPlaces{
            .env_dir = std::move(env_dir), .service_dir = program, .system_program = system};
    };

    // The environment's folder without sing-box: the copy beside the service.
    touch(program / "sing-box");
    EXPECT_EQ(find_singbox_exe(places(env)), program / "sing-box");
    touch(system);
    EXPECT_EQ(find_singbox_exe(places(env)), system);
    touch(env / "sing-box");
    EXPECT_EQ(find_singbox_exe(places(env)), env / "sing-box");
    // A relative environment value is ignored.
    EXPECT_EQ(find_singbox_exe(places(fs::path("env"))), system);
    fs::remove(system);
    fs::remove(program / "sing-box");
    touch(program / "resources" / "sing-box");
    EXPECT_EQ(find_singbox_exe(places(std::nullopt)), program / "resources" / "sing-box");
    fs::remove(program / "resources" / "sing-box");

    // Nothing anywhere: the error names the places searched, never a relative path, whatever
    // the working folder holds.
    const fs::path before = fs::current_path();
    touch(dir_.path / "vendor" / "sing-box-lx" / "sing-box");
    touch(dir_.path / "sing-box");
    fs::current_path(dir_.path);
    const auto none = find_singbox_exe(places(std::nullopt));
    fs::current_path(before);
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ(none.error(), "sing-box не найден: " + system.string() + ", " +
                                (program / "sing-box").string() + ", " +
                                (program / "resources" / "sing-box").string());
}

}  // namespace
}  // namespace velka::core
