#include "velka/service/singbox_launch.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>

#include "velka/platform/testing/fake_process_runner.hpp"
#include "velka/test_support/temp_dir.hpp"

namespace {

class SingboxLaunch : public ::testing::Test {
  protected:
    void SetUp() override {
        std::filesystem::create_directories(root_ / "bin");
        std::ofstream(root_ / "bin" / "sing-box") << "";
    }
    void TearDown() override { ::unsetenv("VELKA_SINGBOX_DIR"); }
    velka::test::TempDir tmp_;
    const std::filesystem::path root_ = tmp_.path;
};

TEST_F(SingboxLaunch, FindsTheProgramFolderAndNeverARelativePath) {
    ::setenv("VELKA_SINGBOX_DIR", (root_ / "bin").c_str(), 1);
    EXPECT_EQ(velka::service::find_singbox_dir(), root_ / "bin");
    // A folder without the program, or a relative one, is passed over; the test binary's own
    // folder holds no sing-box either, so nothing is found.
    for (const char* dir : {"/nonexistent", "bin"}) {
        ::setenv("VELKA_SINGBOX_DIR", dir, 1);
        auto found = velka::service::find_singbox_dir();
        ASSERT_FALSE(found) << dir;
        EXPECT_NE(found.error().find("sing-box not found"), std::string::npos);
    }
}

TEST_F(SingboxLaunch, WritesAPrivateConfigAndStartsWithTheFixedCommandLine) {
    ::setenv("VELKA_SINGBOX_DIR", (root_ / "bin").c_str(), 1);
    velka::platform::FakeProcessRunner runner;
    const auto config_dir = root_ / "service";
    auto r = velka::service::spawn_singbox(runner, config_dir, "{\"a\":1}", root_ / "work");
    EXPECT_FALSE(r);  // the fake refuses to start anything
    const auto config = config_dir / "singbox-config.json";
    std::ifstream in(config);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(text, "{\"a\":1}");
    struct stat st {};
    ASSERT_EQ(::stat(config.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    const auto spawned = runner.spawned();
    ASSERT_EQ(spawned.size(), 1u);
    const auto& o = spawned[0];
    EXPECT_EQ(o.argv, (std::vector<std::string>{(root_ / "bin" / "sing-box").string(), "run", "-c",
                                                config.string()}));
    EXPECT_EQ(o.working_dir, root_ / "work");
    EXPECT_TRUE(o.own_process_group);
    EXPECT_TRUE(o.die_with_parent);
    EXPECT_EQ(o.extra_env.size(), 14u);
    for (const auto& [name, value] : o.extra_env) {
        EXPECT_TRUE(name.starts_with("ENABLE_DEPRECATED_")) << name;
        EXPECT_EQ(value, "true");
    }
}

TEST_F(SingboxLaunch, ConfigIsNeverWrittenThroughASymlink) {
    ::setenv("VELKA_SINGBOX_DIR", (root_ / "bin").c_str(), 1);
    std::filesystem::create_directories(root_ / "service");
    std::ofstream(root_ / "victim") << "keep";
    std::filesystem::create_symlink(root_ / "victim", root_ / "service" / "singbox-config.json");
    velka::platform::FakeProcessRunner runner;
    (void)velka::service::spawn_singbox(runner, root_ / "service", "{}", root_ / "work");
    std::ifstream in(root_ / "victim");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(text, "keep");
}

}  // namespace
