#include "velka/service/singbox_launch.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <optional>
#include <span>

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

// The client's order (its environment, /usr/bin/sing-box, beside the service), and only a
// program that no other user can change.
TEST_F(SingboxLaunch, FindsATrustedProgramInTheClientsOrder) {
    namespace fs = std::filesystem;
    const fs::path env = root_ / "bin", system = root_ / "usr-bin" / "sing-box",
                   beside = root_ / "lib";
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::optional<fs::path> env_dir;
        std::string expected;  // the program, or the start of the error
    } cases[] = {
        {"the environment's folder first", [] {}, env, (env / "sing-box").string()},
        {"then the system's program", [] {}, fs::path("/nonexistent"), system.string()},
        {"a relative folder is passed over", [] {}, fs::path("bin"), system.string()},
        {"then beside the service", [&] { fs::remove(system); }, std::nullopt,
         (beside / "sing-box").string()},
        {"then in its resources",
         [&] {
             fs::remove(system);
             fs::remove(beside / "sing-box");
         },
         std::nullopt, (beside / "resources" / "sing-box").string()},
        {"none: the places searched",
         [&] {
             fs::remove(system);
             fs::remove(beside / "sing-box");
             fs::remove(beside / "resources" / "sing-box");
         },
         fs::path("/nonexistent"),
         "sing-box not found (searched: /nonexistent/sing-box, " + system.string() + ", " +
             (beside / "sing-box").string() + ", " + (beside / "resources" / "sing-box").string()},
        {"a program others can write is refused",
         [&] { ::chmod((env / "sing-box").c_str(), 0757); }, env,
         (env / "sing-box").string() + " refused: " + (env / "sing-box").string() +
             " can be changed by other users"},
        {"a folder its group can write is refused", [&] { ::chmod(env.c_str(), 0775); }, env,
         (env / "sing-box").string() + " refused: " + env.string() +
             " can be changed by other users"},
        {"a link runs what it leads to",
         [&] {
             fs::remove(env / "sing-box");
             fs::create_symlink(system, env / "sing-box");
         },
         env, system.string()},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& dir : {env, system.parent_path(), beside, beside / "resources"}) {
            fs::remove_all(dir);
            fs::create_directories(dir);
            ::chmod(dir.c_str(), 0755);
            const auto program = dir == system.parent_path() ? system : dir / "sing-box";
            std::ofstream(program) << "";
            ::chmod(program.c_str(), 0755);
        }
        c.arrange();
        auto found = velka::service::find_singbox_program(
            {.env_dir = c.env_dir, .service_dir = beside, .system_program = system});
        if (found) {
            EXPECT_EQ(found->string(), c.expected);
        } else {
            EXPECT_TRUE(found.error().starts_with(c.expected)) << found.error();
        }
    }
}

// The service runs as root: a sing-box of another user is refused however its modes are set.
TEST_F(SingboxLaunch, RefusesAProgramOfAnotherUser) {
    if (::geteuid() != 0) GTEST_SKIP() << "making a file of another user needs root";
    const auto program = root_ / "bin" / "sing-box";
    ASSERT_EQ(::chown(program.c_str(), 65534, 65534), 0);
    auto found = velka::service::find_singbox_program(
        {.env_dir = root_ / "bin", .service_dir = {}, .system_program = root_ / "none"});
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error(),
              program.string() + " refused: " + program.string() + " belongs to uid 65534");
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
    // Its whole environment: nothing of the service's.
    EXPECT_FALSE(o.inherit_env);
    ASSERT_EQ(o.extra_env.size(), 15u);
    EXPECT_EQ(o.extra_env[0],
              (std::pair<std::string, std::string>{"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"}));
    for (const auto& [name, value] : std::span(o.extra_env).subspan(1)) {
        EXPECT_TRUE(name.starts_with("ENABLE_DEPRECATED_")) << name;
        EXPECT_EQ(value, "true");
    }
}

// When root alone is served, sing-box runs as the package's own user, whom no other program
// shares; "nobody" only where the system has none. Never root.
TEST(SingboxUser, TheServedUserElseThePackagesOwnElseNobody) {
    using velka::platform::UserId;
    struct Case {
        const char* what;
        std::optional<UserId> served;
        std::optional<UserId> package_user;
        UserId expected;
    } cases[] = {
        {"a served user", 1000, 998, 1000},
        {"a served user, no package user", 1000, std::nullopt, 1000},
        {"root served: the package's user", 0, 998, 998},
        {"nobody served: the package's user", std::nullopt, 998, 998},
        {"root served, no package user: nobody", 0, std::nullopt, 65534},
        {"a package user that is root is passed over", 0, 0, 65534},
    };
    for (const auto& c : cases)
        EXPECT_EQ(velka::service::singbox_user(c.served, c.package_user), c.expected) << c.what;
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
