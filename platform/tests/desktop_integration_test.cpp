/*
 * Checks how the client ties into a Linux desktop: the text of desktop entries, the autostart
 * file, the handler for a URL scheme and opening a target through xdg-open. The quoted Exec form
 * set out in the first test is expected again in the files that the autostart and scheme tests
 * read back. The real desktop stays out of it: files go to a temporary folder, xdg-mime runs are
 * recorded by a fake runner, and xdg-open is a script put first on PATH.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "velka/platform/atomic_file.hpp"
#include "velka/platform/autostart.hpp"
#include "velka/platform/desktop_entry.hpp"
#include "velka/platform/desktop_open.hpp"
#include "velka/platform/testing/fake_process_runner.hpp"
#include "velka/platform/url_scheme.hpp"
#include "velka/test_support/temp_dir.hpp"

namespace velka::platform {
namespace {

using velka::test::TempDir;
namespace fs = std::filesystem;

// start is the line break before the key, so the value begins six characters on and ends at the
// next break. The entry must have an Exec line, and not as its first line. In "[X]\nExec=a\n"
// start is 3, the value begins at 9 and its length is 10 - 3 - 6 = 1.
std::string exec_line(const std::string& text) {
    const auto start = text.find("\nExec=");
    return text.substr(start + 6, text.find('\n', start + 1) - start - 6);
}

TEST(DesktopEntryTest, ExecQuotesThePathSoItStaysOneArgument) {
    struct Case {
        std::string path;
        bool takes_url;
        std::string exec;
    };
    // Two layers of escaping meet here: quoting puts a backslash before $, a backtick, a quote or
    // a backslash, and the entry's string syntax then doubles each backslash. One backslash in the
    // path thus becomes two and then four. A percent sign is doubled instead, so %u in a path
    // stays text, while the %u outside the quotes is where the URL goes.
    const Case cases[] = {
        {"/opt/velka/velka_vpn", false, R"("/opt/velka/velka_vpn")"},
        {"/opt/velka/velka_vpn", true, R"("/opt/velka/velka_vpn" %u)"},
        {"/home/a b/velka", false, R"("/home/a b/velka")"},
        {"/x/$HOME`id`", false, R"("/x/\\$HOME\\`id\\`")"},
        {"/x/100%u", true, R"("/x/100%%u" %u)"},
        {"/x/q\"", false, R"("/x/q\\"")"},
        {"/x/back\\slash", false, R"("/x/back\\\\slash")"},
    };
    for (const auto& c : cases) {
        const auto text =
            desktop_entry_text({.name = "Velka", .exec = c.path, .takes_url = c.takes_url});
        EXPECT_EQ(exec_line(text), c.exec) << c.path;
    }
}

TEST(DesktopEntryTest, NameCannotAddKeys) {
    const auto text = desktop_entry_text({.name = "Velka\nExec=/bin/evil", .exec = "/bin/velka"});
    EXPECT_EQ(text.find("\nExec=/bin/evil"), std::string::npos);
    // The line break survives as a backslash and an n inside the Name value, so no second line
    // starts.
    EXPECT_NE(text.find("Name=Velka\\nExec=/bin/evil\n"), std::string::npos);
}

TEST(AutostartTest, EnableDisableAndStatus) {
    TempDir tmp;
    auto autostart = make_login_autostart(tmp.path / "autostart", "/opt/velka/velka_vpn", "Velka");
    ASSERT_EQ(autostart->is_enabled(), false);
    ASSERT_TRUE(autostart->set_enabled(true).has_value());
    EXPECT_EQ(autostart->is_enabled(), true);
    const auto file = tmp.path / "autostart" / "velka-vpn.desktop";
    const auto text = read_file(file, 1 << 16);
    ASSERT_TRUE(text.has_value());
    EXPECT_NE(text->find("Exec=\"/opt/velka/velka_vpn\"\n"), std::string::npos);
    // The desktop's own switch-off mark counts as disabled.
    ASSERT_TRUE(write_file_atomic(file, *text + "Hidden=true\n", 0644).has_value());
    EXPECT_EQ(autostart->is_enabled(), false);
    ASSERT_TRUE(autostart->set_enabled(false).has_value());
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_TRUE(autostart->set_enabled(false).has_value()) << "disabling twice is no error";
}

TEST(AutostartTest, FailuresAreReported) {
    TempDir tmp;
    // A plain file where a folder is needed fails for root too, which a missing permission would
    // not.
    std::ofstream(tmp.path / "blocker") << "a file where the folder should be";
    auto blocked = make_login_autostart(tmp.path / "blocker" / "autostart", "/bin/velka", "V");
    EXPECT_FALSE(blocked->set_enabled(true).has_value());
    // The folder is usable here; it is the program path without a leading slash that is refused.
    auto relative = make_login_autostart(tmp.path, "velka_vpn", "V");
    EXPECT_FALSE(relative->set_enabled(true).has_value());
}

TEST(UrlSchemeTest, WritesTheHandlerEntryAndMakesItDefault) {
    TempDir tmp;
    FakeProcessRunner runner;
    auto r = register_url_scheme(runner, {.scheme = "velkavpn",
                                          .app_name = "Velka VPN",
                                          .program = "/opt/velka/velka_vpn",
                                          .applications_dir = tmp.path / "applications"});
    ASSERT_TRUE(r.has_value()) << r.error();
    const auto text = read_file(tmp.path / "applications" / "velka-vpn-local.desktop", 1 << 16);
    ASSERT_TRUE(text.has_value());
    EXPECT_NE(text->find("MimeType=x-scheme-handler/velkavpn;\n"), std::string::npos);
    EXPECT_NE(text->find("Exec=\"/opt/velka/velka_vpn\" %u\n"), std::string::npos);
    ASSERT_EQ(runner.runs().size(), 1u);
    EXPECT_EQ(runner.runs()[0],
              (std::vector<std::string>{"xdg-mime", "default", "velka-vpn-local.desktop",
                                        "x-scheme-handler/velkavpn"}));

    // The fake now hands back a result with status 3, not an unexpected value: the tool ran but
    // did not succeed, and that too must surface as an error.
    runner.on_run = [](const std::vector<std::string>&) {
        return std::expected<CaptureResult, std::string>(CaptureResult{{3, 0}, "", ""});
    };
    auto failed = register_url_scheme(runner, {.scheme = "velkavpn",
                                               .app_name = "Velka VPN",
                                               .program = "/opt/velka/velka_vpn",
                                               .applications_dir = tmp.path / "applications"});
    ASSERT_FALSE(failed.has_value());
    EXPECT_NE(failed.error().find("xdg-mime"), std::string::npos);
}

// The installed client leaves the package's entry (which holds the scheme) to the menu: it writes
// nothing and removes the hidden copy that earlier clients wrote under the package's name. Any
// other build registers under a name of its own.
TEST(UrlSchemeTest, TheInstalledClientWritesNothingUnderThePackagesName) {
    TempDir tmp;
    const auto prefix = tmp.path / "usr";
    const auto installed = prefix / "lib" / "velka-vpn" / "velka_vpn";
    const auto elsewhere = tmp.path / "build" / "velka_vpn";
    const auto user_apps = tmp.path / "home" / "applications";
    const auto earlier_copy = user_apps / "velka-vpn.desktop";
    const std::string earlier_text = desktop_entry_text({.name = "Velka VPN",
                                                         .exec = "/usr/lib/velka-vpn/velka_vpn",
                                                         .takes_url = true,
                                                         .mime_type = "x-scheme-handler/velkavpn",
                                                         .no_display = true});
    // Two things decide the outcome: whether the program is the one installed under the prefix and
    // whether the package's entry exists there. Only with both is the local entry left out; the
    // last two rows each lack one of them.
    struct Case {
        const char* name;
        fs::path program;
        bool packaged_entry;
        std::optional<std::string> user_copy;  // at the package's name, before
        bool copy_stays;
        bool local_entry;
    } cases[] = {
        {"installed, first start", installed, true, std::nullopt, false, false},
        {"installed, an earlier client's copy", installed, true, earlier_text, false, false},
        {"installed, the user's own entry", installed, true, "[Desktop Entry]\nName=Mine\n", true,
         false},
        {"a build beside the installed package", elsewhere, true, std::nullopt, false, true},
        {"the package's program without its entry", installed, false, std::nullopt, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(tmp.path);
        fs::create_directories(installed.parent_path());
        fs::create_directories(elsewhere.parent_path());
        std::ofstream(installed) << "client";
        std::ofstream(elsewhere) << "client";
        if (c.packaged_entry) {
            fs::create_directories(prefix / "share" / "applications");
            std::ofstream(prefix / "share" / "applications" / "velka-vpn.desktop")
                << "[Desktop Entry]\n";
        }
        if (c.user_copy) {
            fs::create_directories(user_apps);
            std::ofstream(earlier_copy) << *c.user_copy;
        }
        FakeProcessRunner runner;
        const UrlSchemeRegistration reg{.scheme = "velkavpn",
                                        .app_name = "Velka VPN",
                                        .program = c.program,
                                        .applications_dir = user_apps,
                                        .system_data_dirs = {tmp.path / "other", prefix / "share"}};
        // For the build beside the package the entry exists but belongs to another program: true
        // && !true gives false, so none may be reported.
        EXPECT_EQ(packaged_desktop_entry(reg).has_value(), c.packaged_entry && !c.local_entry);
        ASSERT_TRUE(register_url_scheme(runner, reg));
        // The copies in the second and third rows differ only in their text, so the content
        // decides whether the file is removed.
        EXPECT_EQ(fs::exists(earlier_copy), c.copy_stays);
        EXPECT_EQ(fs::exists(user_apps / "velka-vpn-local.desktop"), c.local_entry);
        EXPECT_EQ(runner.runs().size(), c.local_entry ? 1u : 0u);
    }
}

// A stand-in xdg-open on PATH that records its arguments and exits with a chosen code.
class DesktopOpenTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // PATH may be unset, and a string cannot be built from a null pointer. The stub's folder
        // goes in front, so it wins over an installed xdg-open while other tools are still found.
        old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
        ::setenv("PATH", (tmp_.path.native() + ":" + old_path_).c_str(), 1);
    }
    void TearDown() override { ::setenv("PATH", old_path_.c_str(), 1); }

    // The script writes one argument per line, so a target that was split would show up as several
    // lines. It saves them before it exits, whatever the code.
    void install_stub(int exit_code) {
        const auto stub = tmp_.path / "xdg-open";
        std::ofstream(stub) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > "
                            << (tmp_.path / "args").native() << "\nexit " << exit_code << "\n";
        ::chmod(stub.c_str(), 0755);
    }
    std::string recorded() { return read_file(tmp_.path / "args", 1 << 16).value_or(""); }

    TempDir tmp_;
    std::string old_path_;
};

TEST_F(DesktopOpenTest, PassesTheTargetAsOneArgument) {
    install_stub(0);
    // A shell would split this target at the space and the semicolon and run id; the recorded line
    // must hold it unchanged.
    auto r = open_with_desktop(system_process_runner(), "https://example.com/a b;$(id)");
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(recorded(), "https://example.com/a b;$(id)\n");
}

TEST_F(DesktopOpenTest, ReportsFailures) {
    install_stub(4);
    auto failed = open_with_desktop(system_process_runner(), "/nowhere");
    ASSERT_FALSE(failed.has_value());
    EXPECT_NE(failed.error().find("the action failed"), std::string::npos) << failed.error();

    // The explicit length keeps the zero byte. A program argument ends at the first one, so
    // passing this on would open "a".
    auto nul = open_with_desktop(system_process_runner(), std::string_view("a\0b", 3));
    EXPECT_FALSE(nul.has_value());
}

}  // namespace
}  // namespace velka::platform
