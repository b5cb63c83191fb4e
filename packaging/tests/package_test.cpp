// The project's own .deb: its layout, modes and owners, its fields, its maintainer scripts, and an
// upgrade and a purge in a private dpkg root. The package is built once by the fixture step
// velka_package_build.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <map>
#include <sstream>

#include "velka/common/app_version.hpp"
#include "velka/platform/process.hpp"
#include "velka/test_support/dpkg_root.hpp"
#include "velka/test_support/temp_dir.hpp"

namespace velka {
namespace {

const std::filesystem::path kDeb = VELKA_DEB;
const std::filesystem::path kSources = VELKA_PACKAGING_DIR;

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

struct Entry {
    std::string mode;   // "-rwxr-xr-x"
    std::string owner;  // "root/root"
    std::string link;   // the target of a symbolic link
};

// `dpkg-deb --contents`, by path without the leading "./".
std::map<std::string, Entry> contents() {
    const auto listed = test::run_checked({"dpkg-deb", "--contents", kDeb.string()});
    std::map<std::string, Entry> entries;
    std::istringstream lines(listed.out);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::string mode, owner, size, date, time, path, arrow, target;
        words >> mode >> owner >> size >> date >> time >> path >> arrow >> target;
        if (path.starts_with("./")) path.erase(0, 2);
        if (path.ends_with('/')) path.pop_back();
        if (!path.empty()) entries[path] = {mode, owner, target};
    }
    return entries;
}

std::string field(const std::string& name) {
    auto out = test::run_checked({"dpkg-deb", "--field", kDeb.string(), name}).out;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

TEST(PackageTest, ShipsTheProgramsAndTheirDesktopFilesOwnedByRoot) {
    ASSERT_TRUE(std::filesystem::exists(kDeb)) << kDeb;
    const auto entries = contents();
    const std::map<std::string, std::string> expected{
        {"usr/lib/velka-vpn", "drwxr-xr-x"},
        {"usr/lib/velka-vpn/velka_vpn", "-rwxr-xr-x"},
        {"usr/lib/velka-vpn/velka-vpn-service", "-rwxr-xr-x"},
        {"usr/lib/velka-vpn/velka-vpn-install-update", "-rwxr-xr-x"},
        {"usr/bin/velka_vpn", "lrwxrwxrwx"},
        {"usr/share/applications/velka-vpn.desktop", "-rw-r--r--"},
        {"usr/share/icons/hicolor/32x32/apps/velka-vpn.png", "-rw-r--r--"},
        {"usr/share/icons/hicolor/128x128/apps/velka-vpn.png", "-rw-r--r--"},
        {"usr/share/polkit-1/actions/example.velka-vpn.policy", "-rw-r--r--"},
        {"usr/share/doc/velka-vpn/copyright", "-rw-r--r--"},
    };
    for (const auto& [path, mode] : expected) {
        ASSERT_TRUE(entries.contains(path)) << path;
        EXPECT_EQ(entries.at(path).mode, mode) << path;
    }
    EXPECT_EQ(entries.at("usr/bin/velka_vpn").link, "../lib/velka-vpn/velka_vpn");
    for (const auto& [path, entry] : entries) {
        EXPECT_EQ(entry.owner, "root/root") << path;
        // Nothing writable by others, and no test program or stand-in sing-box.
        EXPECT_TRUE(entry.mode[0] == 'l' || entry.mode[8] == '-') << path << " " << entry.mode;
        EXPECT_EQ(path.find("test"), std::string::npos) << path;
        EXPECT_EQ(path.find("sing-box"), std::string::npos) << path;
    }
}

TEST(PackageTest, ItsFieldsComeFromTheProjectAndTheLinkedLibraries) {
    EXPECT_EQ(field("Package"), "velka-vpn");
    EXPECT_EQ(field("Version"), common::kAppVersion);
    EXPECT_EQ(kDeb.filename().string(),
              fmt::format("velka-vpn_{}_{}.deb", common::kAppVersion, field("Architecture")));
    const std::string depends = field("Depends");
    for (const char* needed : {"libc6", "libsodium23", "nftables", "pkexec"})
        EXPECT_NE(depends.find(needed), std::string::npos) << depends;
}

TEST(PackageTest, DesktopFileAndPolkitActions) {
    const std::string desktop = read_file(kSources / "velka-vpn.desktop");
    EXPECT_NE(desktop.find("\nExec=/usr/bin/velka_vpn %u\n"), std::string::npos);
    EXPECT_NE(desktop.find("\nMimeType=x-scheme-handler/velkavpn;\n"), std::string::npos);
    EXPECT_NE(desktop.find("\nIcon=velka-vpn\n"), std::string::npos);

    const std::string policy = read_file(kSources / "velka-vpn.policy");
    for (const char* program : {"velka-vpn-service", "velka-vpn-install-update"}) {
        const auto at = policy.find(fmt::format(
            "<annotate key=\"org.freedesktop.policykit.exec.path\">/usr/lib/velka-vpn/{}<",
            program));
        ASSERT_NE(at, std::string::npos) << program;
        const auto action = policy.rfind("<action ", at);
        EXPECT_NE(policy.substr(action, at - action).find("<allow_active>auth_admin_keep<"),
                  std::string::npos)
            << program;
    }
    // The elevated install and removal scripts run through /bin/sh: a kept authorisation for it
    // would give every program of the user a root shell.
    EXPECT_EQ(policy.find(">/bin/sh<"), std::string::npos);
    EXPECT_EQ(policy.find(">/usr/bin/sh<"), std::string::npos);
}

// The systemd branch runs only on the machine's own root, with systemd up, and never fails.
TEST(PackageTest, MaintainerScriptsLeaveOtherRootsAndSystemdLessMachinesAlone) {
    for (const char* name : {"postinst", "prerm", "postrm"}) {
        const std::string script = read_file(kSources / "debian" / name);
        SCOPED_TRACE(name);
        std::istringstream lines(script);
        bool guarded = false;
        for (std::string line; std::getline(lines, line);) {
            if (line.find("if ") != std::string::npos &&
                line.find("/run/systemd/system") != std::string::npos)
                guarded = line.find("[ -z \"${DPKG_ROOT:-}\" ]") != std::string::npos ||
                          line.find("[ -z \"$root\" ]") != std::string::npos;
            if (line.find("systemctl ") != std::string::npos) {
                EXPECT_TRUE(guarded) << line;
                EXPECT_NE(line.find("|| true"), std::string::npos) << line;
            }
            if (line.starts_with("fi")) guarded = false;
        }
    }
    const std::string postrm = read_file(kSources / "debian/postrm");
    EXPECT_EQ(postrm.find("/home"), std::string::npos);
    EXPECT_EQ(postrm.find("~"), std::string::npos);
}

class PackageRootTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (auto why = test::needs_root()) GTEST_SKIP() << *why;
    }
    test::TempDir dir_;
};

// Over a synthetic 0.2.31, then purged. Only this test forces the dependencies: the private root
// holds none of them.
TEST_F(PackageRootTest, UpgradesAnOlderClientAndPurgesCleanly) {
    const std::array<std::filesystem::path, 2> host_places{"/etc/systemd/system/velka-vpn.service",
                                                           "/var/lib/velka-vpn"};
    std::array<bool, 2> host_before{};
    for (std::size_t i = 0; i < host_places.size(); ++i)
        host_before[i] = std::filesystem::exists(host_places[i]);

    test::DpkgRoot root(dir_.path / "root");
    root.install(test::build_deb(dir_.path, {.version = "0.2.31"}));
    ASSERT_EQ(root.installed_version(), "0.2.31");
    root.install(kDeb, {"--force-depends"});
    EXPECT_EQ(root.installed_version(), std::string(common::kAppVersion));
    const auto client = root.dir() / "usr/lib/velka-vpn/velka_vpn";
    EXPECT_TRUE(std::filesystem::is_regular_file(client));
    EXPECT_EQ(std::filesystem::read_symlink(root.dir() / "usr/bin/velka_vpn"),
              "../lib/velka-vpn/velka_vpn");

    // What the client and the service wrote as root, beside the package's own files.
    const auto unit = root.dir() / "etc/systemd/system/velka-vpn.service";
    const auto wants = root.dir() / "etc/systemd/system/multi-user.target.wants/velka-vpn.service";
    std::filesystem::create_directories(wants.parent_path());
    std::ofstream(unit) << "[Unit]\n";
    std::filesystem::create_symlink(unit, wants);
    std::filesystem::create_directories(root.dir() / "var/lib/velka-vpn/logs");
    std::ofstream(root.dir() / "var/lib/velka-vpn/logs/service.log") << "x\n";
    const auto home_file = root.dir() / "home/u/.local/share/VelkaVPN/settings.json";
    std::filesystem::create_directories(home_file.parent_path());
    std::ofstream(home_file) << "{}";

    test::run_checked(root.dpkg({"--purge", "velka-vpn"}));
    EXPECT_EQ(root.installed_version(), std::nullopt);
    for (const auto& [path, entry] : contents()) {
        if (entry.mode[0] == 'd') continue;
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(root.dir() / path)))
            << path;
    }
    EXPECT_FALSE(std::filesystem::exists(root.dir() / "usr/lib/velka-vpn"));
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(unit)));
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(wants)));
    EXPECT_FALSE(std::filesystem::exists(root.dir() / "var/lib/velka-vpn"));
    EXPECT_TRUE(std::filesystem::exists(home_file)) << "a user's data stays";
    for (std::size_t i = 0; i < host_places.size(); ++i)
        EXPECT_EQ(std::filesystem::exists(host_places[i]), host_before[i]) << host_places[i];
}

}  // namespace
}  // namespace velka
