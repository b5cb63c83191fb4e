// The client's side of the root installer: its command line, and what each way it can end tells
// the user, through the fake process runner (pkexec and its password prompt are not run here).

#include <gtest/gtest.h>

#include <fstream>

#include "velka/core/updates/update_installer.hpp"
#include "velka/platform/testing/fake_process_runner.hpp"
#include "velka/test_support/temp_dir.hpp"

namespace velka::core {
namespace {

using platform::CaptureResult;
using platform::ExitStatus;
using platform::FakeProcessRunner;

// The temporary directory plays the client's own directory, with a stub helper already in it, and
// the fake runner records command lines in place of starting them. A test that needs the helper
// missing or elsewhere has to move it itself.
class SystemInstallerTest : public ::testing::Test {
  protected:
    void SetUp() override { place_helper(dir_.path / kInstallerProgram); }

    // Missing parent directories are created first, so the same call also serves the nested
    // "resources" place. The stub gets no execute permission and needs none, since the fake runner
    // never starts it.
    static void place_helper(const std::filesystem::path& path) {
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path) << "#!/bin/sh\n";
    }

    // root_only here accepts each path and returns it unchanged, because files in a temporary
    // directory belong to whoever runs the tests. The installer is given a plain pointer to
    // runner_, so it must not be used after the fixture is gone.
    std::unique_ptr<UpdateInstaller> installer() {
        return make_system_installer(
            {.runner = &runner_,
             .client_dir = dir_.path,
             .root_only = [](const std::filesystem::path& p)
                 -> std::expected<std::filesystem::path, std::string> { return p; }});
    }

    // A new installer is made for each call, so a helper that a test adds or removes between two
    // calls is taken into account. The package named here need not exist: its path is expected in
    // the command as written.
    std::expected<void, std::string> install() {
        return installer()->install("/home/u/.local/share/VelkaVPN/updates/run-x/velka-vpn.deb",
                                    "U0lH", "0.2.33");
    }

    test::TempDir dir_;
    FakeProcessRunner runner_;
};

TEST_F(SystemInstallerTest, StartsTheHelperBesideTheClientThroughPkexec) {
    ASSERT_TRUE(install().has_value());
    ASSERT_EQ(runner_.runs().size(), 1u);
    // The whole vector is compared, so order counts: pkexec, then the helper, then each option
    // followed by its value. The tests below rely on this layout when they read index 1 as the
    // helper and index 3 as the package.
    EXPECT_EQ(
        runner_.runs()[0],
        (std::vector<std::string>{"pkexec", (dir_.path / kInstallerProgram).string(), "--package",
                                  "/home/u/.local/share/VelkaVPN/updates/run-x/velka-vpn.deb",
                                  "--signature", "U0lH", "--version", "0.2.33"}));
    // With false as the second argument the pkexec word is left out and the helper comes first;
    // the rest keeps its order.
    EXPECT_EQ(installer_command("/opt/v/helper", false, "/p.deb", "S", "1.0.0"),
              (std::vector<std::string>{"/opt/v/helper", "--package", "/p.deb", "--signature", "S",
                                        "--version", "1.0.0"}));
}

// The package is reached through a linked directory, and the command must carry the path with that
// link resolved.
TEST_F(SystemInstallerTest, NamesThePackageByAPathWithoutSymbolicLinks) {
    const auto real = dir_.path / "home" / "updates";
    std::filesystem::create_directories(real);
    std::ofstream(real / "velka-vpn.deb") << "deb";
    std::filesystem::create_directory_symlink(dir_.path / "home", dir_.path / "linked-home");
    ASSERT_TRUE(
        installer()
            ->install(dir_.path / "linked-home" / "updates" / "velka-vpn.deb", "U0lH", "0.2.33")
            .has_value());
    ASSERT_EQ(runner_.runs().size(), 1u);
    // canonical() is applied to the expected path too, because the temporary directory may itself
    // lie behind a symbolic link.
    EXPECT_EQ(runner_.runs()[0][3], std::filesystem::canonical(real / "velka-vpn.deb").string());
}

TEST_F(SystemInstallerTest, TellsTheUserHowTheHelperEnded) {
    struct Case {
        ExitStatus status;
        std::string err;
        std::expected<void, std::string> answer;
    };
    // A status is the exit code followed by the signal: {0, 9} reads "signal: 9" and {5, 0} reads
    // "exit code: 5". Where the helper wrote an error, the user sees its first line without the
    // "error: " prefix, so "x\nmore" ends at "x". 126 and 127 come with empty error output here
    // and have texts of their own.
    const std::vector<Case> cases{
        {{0, 0}, "", {}},
        {{2, 0},
         "error: использование: …\n",
         std::unexpected("установка не удалась: использование: …")},
        {{3, 0},
         "error: версия 0.2.31 не новее установленной 0.2.32\n",
         std::unexpected("установка не удалась: версия 0.2.31 не новее установленной 0.2.32")},
        {{4, 0},
         "error: dpkg не установил пакет: x\nmore\n",
         std::unexpected("установка не удалась: dpkg не установил пакет: x")},
        {{126, 0},
         "",
         std::unexpected("установка не удалась: пароль администратора не введён. Повторите и "
                         "введите пароль в окне запроса.")},
        {{127, 0},
         "",
         std::unexpected("установка не удалась: права администратора не получены (код 127). "
                         "Повторите и введите пароль администратора.")},
        {{0, 9}, "", std::unexpected("установка не удалась: signal: 9")},
        {{5, 0}, "", std::unexpected("установка не удалась: exit code: 5")},
    };
    for (const auto& c : cases) {
        // The lambda holds c by reference, which is enough because install() finishes before the
        // loop moves on; it is replaced on each round.
        runner_.on_run = [&](const std::vector<std::string>&) {
            return std::expected<CaptureResult, std::string>(CaptureResult{c.status, "", c.err});
        };
        EXPECT_EQ(install(), c.answer) << c.status.describe();
    }
    // Here the runner itself fails and there is no exit status at all; its error text follows the
    // same prefix.
    runner_.on_run = [](const std::vector<std::string>&) {
        return std::expected<CaptureResult, std::string>(
            std::unexpected("No such file or directory (os error 2)"));
    };
    EXPECT_EQ(install(), std::unexpected(std::string(
                             "установка не удалась: No such file or directory (os error 2)")));
}

// With the helper in neither place, the error names the one beside the client, not the one under
// "resources".
TEST_F(SystemInstallerTest, FindsTheHelperInResourcesAndNamesTheMissingOne) {
    std::filesystem::remove(dir_.path / kInstallerProgram);
    EXPECT_EQ(install(),
              std::unexpected("установщик не найден: " + (dir_.path / kInstallerProgram).string()));
    EXPECT_TRUE(runner_.runs().empty());

    place_helper(dir_.path / "resources" / kInstallerProgram);
    // The refused attempt above recorded no run, so this one is at index 0.
    ASSERT_TRUE(install().has_value());
    EXPECT_EQ(runner_.runs().at(0).at(1), (dir_.path / "resources" / kInstallerProgram).string());
}

// A refusal from root_only must end the install before the runner is called, hence the empty list
// of runs at the end.
TEST_F(SystemInstallerTest, NeverElevatesAHelperOtherUsersCanChange) {
    auto unsafe =
        make_system_installer({.runner = &runner_,
                               .client_dir = dir_.path,
                               .root_only = [](const std::filesystem::path& p)
                                   -> std::expected<std::filesystem::path, std::string> {
                                   return std::unexpected(p.string() + " belongs to uid 1000");
                               }});
    const auto got = unsafe->install("/p.deb", "S", "0.2.33");
    ASSERT_FALSE(got.has_value());
    // Only the start of the message is fixed; the wording after it may change without breaking
    // this test.
    EXPECT_TRUE(
        got.error().starts_with("установка не удалась: установщик может изменить не только root"))
        << got.error();
    EXPECT_TRUE(runner_.runs().empty());
}

}  // namespace
}  // namespace velka::core
