/*
 * Checks how sing-box is found, given its configuration, started and assigned a user. Lookup and
 * launch work on real files in a temporary folder, but the start goes to a FakeProcessRunner that
 * records the request and refuses it, so the program files can be empty. The user test claims real
 * uids and needs root, because it forks a process that takes one of them over. VELKA_SINGBOX_DIR
 * is state of the whole test process: the launch tests set it and the fixture clears it
 * afterwards.
 */
#include "velka/service/singbox_launch.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <optional>
#include <span>

#include "velka/platform/testing/fake_process_runner.hpp"
#include "velka/service/singbox_users.hpp"
#include "velka/test_support/temp_dir.hpp"

namespace {

class SingboxLaunch : public ::testing::Test {
  protected:
    void SetUp() override {
        std::filesystem::create_directories(root_ / "bin");
        std::ofstream(root_ / "bin" / "sing-box") << "";
    }
    // Without this the variable would outlive the test and steer later lookups to a folder that is
    // gone.
    void TearDown() override { ::unsetenv("VELKA_SINGBOX_DIR"); }
    velka::test::TempDir tmp_;
    // Declared after tmp_, because members are initialized in that order and this one reads
    // tmp_.path.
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
        // Runs on a freshly built tree in which all four places hold an acceptable program, so it
        // only needs to remove or spoil what its case is about.
        std::function<void()> arrange;
        std::optional<fs::path> env_dir;
        // A refused program ends the search: in the two chmod cases a good system program exists,
        // yet the error is expected. That error names the file or the folder whose mode is at
        // fault.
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
             // The path returned is the link's target, so what gets checked and run is the same
             // file.
             fs::create_symlink(system, env / "sing-box");
         },
         env, system.string()},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // beside must come before beside / "resources": removing beside takes its subfolder with
        // it, so the reverse order would leave no program in resources.
        for (const auto& dir : {env, system.parent_path(), beside, beside / "resources"}) {
            // Clears the links and loosened modes of the previous case. The explicit modes set
            // afterwards keep the umask from affecting the result.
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
            // Only the start is compared, so the expected list of searched places can end before
            // whatever closes the message.
            EXPECT_TRUE(found.error().starts_with(c.expected)) << found.error();
        }
    }
}

// The service runs as root: a sing-box of another user is refused however its modes are set.
TEST_F(SingboxLaunch, RefusesAProgramOfAnotherUser) {
    if (::geteuid() != 0) GTEST_SKIP() << "making a file of another user needs root";
    const auto program = root_ / "bin" / "sing-box";
    ASSERT_EQ(::chown(program.c_str(), 65534, 65534), 0);
    // The other two places hold no program, so the answer can only concern the one whose owner was
    // changed.
    auto found = velka::service::find_singbox_program(
        {.env_dir = root_ / "bin", .service_dir = {}, .system_program = root_ / "none"});
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error(),
              program.string() + " refused: " + program.string() + " belongs to uid 65534");
}

TEST_F(SingboxLaunch, WritesAPrivateConfigAndStartsWithTheFixedCommandLine) {
    ::setenv("VELKA_SINGBOX_DIR", (root_ / "bin").c_str(), 1);
    velka::platform::FakeProcessRunner runner;
    // Not created by the fixture, so the launch itself must make the folder before it can write
    // the configuration.
    const auto config_dir = root_ / "service";
    auto r = velka::service::spawn_singbox(runner, config_dir, "{\"a\":1}", root_ / "work");
    EXPECT_FALSE(r);  // the fake refuses to start anything
    const auto config = config_dir / "singbox-config.json";
    std::ifstream in(config);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(text, "{\"a\":1}");
    struct stat st {};
    ASSERT_EQ(::stat(config.c_str(), &st), 0);
    // The mask drops the file type bits that st_mode also holds. What remains must let the owner
    // alone read and write.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    const auto spawned = runner.spawned();
    // Stops here on a wrong count, since the next line reads the first element.
    ASSERT_EQ(spawned.size(), 1u);
    const auto& o = spawned[0];
    EXPECT_EQ(o.argv, (std::vector<std::string>{(root_ / "bin" / "sing-box").string(), "run", "-c",
                                                config.string()}));
    EXPECT_EQ(o.working_dir, root_ / "work");
    EXPECT_TRUE(o.own_process_group);
    EXPECT_TRUE(o.die_with_parent);
    // Its whole environment: nothing of the service's.
    EXPECT_FALSE(o.inherit_env);
    // PATH comes first and the other 14 are switches, which the loop below checks by prefix and
    // value.
    ASSERT_EQ(o.extra_env.size(), 15u);
    EXPECT_EQ(o.extra_env[0],
              (std::pair<std::string, std::string>{"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"}));
    for (const auto& [name, value] : std::span(o.extra_env).subspan(1)) {
        EXPECT_TRUE(name.starts_with("ENABLE_DEPRECATED_")) << name;
        EXPECT_EQ(value, "true");
    }
}

// Without rules by program sing-box runs as a user of its own, never the served user or root, and
// with them as the served user; a service that serves root alone gives it its own user always.
// Two services never hand their sing-boxes the same user, and one that a process has taken
// meanwhile is given up at the next start.
TEST(SingboxUsers, ItsOwnUserUnlessItRoutesByProgramAndNeverAnothersOwn) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root can claim a user";
    using velka::service::SingboxUsers;
    // The machine's claims, which the services that other tests run use at the same time.
    const auto own_uid = [](SingboxUsers& users) {
        // A failed claim is reported here and yields uid 0, so callers always have a number to
        // compare.
        auto own = users.own();
        EXPECT_TRUE(own) << own.error();
        return own ? own->uid : 0u;
    };
    struct Case {
        const char* what;
        std::optional<velka::platform::UserId> served;
        bool finds_programs;
        bool runs_as_served;
    } cases[] = {
        {"a served user, no rules by program", 4242, false, false},
        {"a served user, rules by program", 4242, true, true},
        {"root served, rules by program", 0, true, false},
        {"nobody served, rules by program", std::nullopt, true, false},
    };
    for (const auto& c : cases) {
        SingboxUsers users(c.served, std::nullopt);
        const auto own = own_uid(users);
        EXPECT_GE(own, velka::service::kSingboxUidFirst) << c.what;
        auto identity = users.for_config(c.finds_programs);
        ASSERT_TRUE(identity) << c.what << ": " << identity.error();
        // own tells whether the user is sing-box's own. It is false only for the served uid 4242
        // with rules by program; with root or nobody served, the same rules leave it true.
        EXPECT_EQ(identity->own, !c.runs_as_served) << c.what;
        EXPECT_EQ(identity->user.uid, c.runs_as_served ? *c.served : own) << c.what;
    }

    SingboxUsers first(4242, std::nullopt), second(4243, std::nullopt);
    const auto taken = own_uid(first);
    EXPECT_NE(own_uid(second), taken);
    // Asking again returns the same uid as long as no process runs under it.
    EXPECT_EQ(own_uid(first), taken);
    // A process of that uid (of a user made meanwhile, say): the next start takes another.
    int ready[2];
    // The pipe makes the parent wait until the child has really changed its uid; otherwise own
    // could look too early and find the uid still free.
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t holder = ::fork();
    if (holder == 0) {
        // The group is changed first, because once the uid is no longer root the process may not
        // change its gid.
        if (::setresgid(taken, taken, taken) == 0 && ::setresuid(taken, taken, taken) == 0)
            (void)!::write(ready[1], "y", 1);
        // Keeps the uid in use until the parent kills the child, and keeps the child from running
        // on into the rest of the tests.
        for (;;) ::pause();
    }
    ::close(ready[1]);
    char byte = 0;
    EXPECT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);
    // The same object that held the uid must now give it up, although nothing told it of the new
    // process.
    EXPECT_NE(own_uid(first), taken);
    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);
}

TEST_F(SingboxLaunch, ConfigIsNeverWrittenThroughASymlink) {
    ::setenv("VELKA_SINGBOX_DIR", (root_ / "bin").c_str(), 1);
    std::filesystem::create_directories(root_ / "service");
    std::ofstream(root_ / "victim") << "keep";
    // The link has the very name the configuration is written under, so an ordinary open for
    // writing would follow it and replace "keep" with "{}".
    std::filesystem::create_symlink(root_ / "victim", root_ / "service" / "singbox-config.json");
    velka::platform::FakeProcessRunner runner;
    (void)velka::service::spawn_singbox(runner, root_ / "service", "{}", root_ / "work");
    std::ifstream in(root_ / "victim");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(text, "keep");
}

}  // namespace
