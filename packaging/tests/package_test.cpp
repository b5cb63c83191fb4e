// The project's own .deb as a deployment builds it (a Release build): its layout, modes and owners,
// its fields, lintian's verdict, the programs' hardening, a byte-identical second packing, its
// maintainer scripts on a machine with systemd, and an installation, upgrade, removal and purge in
// a private dpkg root. The package is built once by the fixture step velka_package_build.

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <ctime>
#include <fstream>
#include <iomanip>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <thread>

#include "velka/common/app_version.hpp"
#include "velka/platform/desktop_entry.hpp"
#include "velka/platform/process.hpp"
#include "velka/platform/testing/fake_process_runner.hpp"
#include "velka/platform/url_scheme.hpp"
#include "velka/test_support/dpkg_root.hpp"
#include "velka/test_support/temp_dir.hpp"

namespace velka {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path kDeb = VELKA_DEB;
const fs::path kSources = VELKA_PACKAGING_DIR;
const fs::path kReleaseTree = VELKA_RELEASE_TREE;
const std::array<fs::path, 3> kPrograms{kReleaseTree / "app/velka_vpn",
                                        kReleaseTree / "service/velka-vpn-service",
                                        kReleaseTree / "installer/velka-vpn-install-update"};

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
        {"usr/share/polkit-1/rules.d/velka-vpn.rules", "-rw-r--r--"},
        {"usr/share/doc/velka-vpn/copyright", "-rw-r--r--"},
        {"usr/share/doc/velka-vpn/changelog.gz", "-rw-r--r--"},
        {"usr/share/man/man1/velka_vpn.1.gz", "-rw-r--r--"},
        {"usr/share/man/man8/velka-vpn-service.8.gz", "-rw-r--r--"},
        {"lib/systemd/system/velka-vpn@.service", "-rw-r--r--"},
        {"usr/lib/sysusers.d/velka-vpn.conf", "-rw-r--r--"},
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

// The package names of a relation field, without versions or alternatives' bars.
std::set<std::string> package_names(const std::string& relations) {
    std::set<std::string> names;
    std::string name;
    bool in_version = false;
    for (const char c : relations + ",") {
        if (c == '(') in_version = true;
        if (c == ')') in_version = false;
        if (c == ',' || c == '|') {
            if (!name.empty()) names.insert(name);
            name.clear();
        } else if (!in_version && c != ' ' && c != ')') {
            name.push_back(c);
        }
    }
    return names;
}

TEST(PackageTest, ItsFieldsComeFromTheProjectAndTheLinkedLibraries) {
    EXPECT_EQ(field("Package"), "velka-vpn");
    EXPECT_EQ(field("Version"), common::kAppVersion);
    EXPECT_EQ(kDeb.filename().string(),
              fmt::format("velka-vpn_{}_{}.deb", common::kAppVersion, field("Architecture")));
    const std::string depends = field("Depends");
    const auto needs = package_names(depends);
    // The linked libraries; systemd, which runs the service; ip, which the service runs; pkexec
    // for the update installer; xdg-open, which the client runs. The kill switch drives nftables
    // through its library: no nft program is run.
    for (const char* needed :
         {"libc6", "libsodium23", "libnftables1", "systemd", "iproute2", "pkexec", "xdg-utils"})
        EXPECT_TRUE(needs.contains(needed)) << needed << " missing: " << depends;
    EXPECT_FALSE(needs.contains("nftables")) << depends;
    // A Release build links no sanitizer runtime.
    EXPECT_EQ(depends.find("libasan"), std::string::npos) << depends;
    EXPECT_EQ(field("Recommends"), "sing-box, fonts-noto-color-emoji");
    EXPECT_NE(field("Description").find("/usr/bin/sing-box"), std::string::npos);
}

// Installed-Size comes from the sizes of what the package installs, as dpkg-gencontrol counts
// them (each file and link its size in KiB rounded up, each folder 1), so that the file system
// the package was built on does not change it.
TEST(PackageTest, InstalledSizeIsTheSumOfTheFileSizes) {
    const auto listed = test::run_checked({"dpkg-deb", "--contents", kDeb.string()});
    std::istringstream lines(listed.out);
    std::uintmax_t kib = 0;
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::string mode, owner;
        std::uintmax_t size = 0;
        words >> mode >> owner >> size;
        // A link's size is that of its target's name, which the listing shows after "-> ".
        if (mode[0] == 'l') size = line.size() - line.find(" -> ") - 4;
        kib += mode[0] == 'd' ? 1 : (size + 1023) / 1024;
    }
    EXPECT_EQ(field("Installed-Size"), std::to_string(kib));
}

// The changelog's top entry is this version's, with real items; the manual pages carry its date.
TEST(PackageTest, ChangelogAndManualPagesAreDated) {
    const std::string changelog = read_file(kSources / "changelog");
    ASSERT_TRUE(changelog.starts_with(fmt::format("velka-vpn ({}) ", common::kAppVersion)))
        << changelog.substr(0, 80);
    const auto end = changelog.find("\n -- ");
    ASSERT_NE(end, std::string::npos);
    EXPECT_GT(std::count(changelog.begin(), changelog.begin() + static_cast<long>(end), '*'), 1);
    // " -- Name <mail>  Thu, 17 Dec 2026 06:12:43 +0000": the date as the manual pages write it.
    const auto trailer = changelog.substr(end, changelog.find('\n', end + 1) - end);
    std::tm when{};
    std::istringstream date(trailer.substr(trailer.find(">  ") + 3));
    date >> std::get_time(&when, "%a, %d %b %Y");
    ASSERT_FALSE(date.fail()) << trailer;
    char day[11];
    std::strftime(day, sizeof day, "%Y-%m-%d", &when);
    for (const char* page : {"man/velka_vpn.1", "man/velka-vpn-service.8"}) {
        const std::string text = read_file(kSources / page);
        const auto first_line = text.substr(0, text.find('\n'));
        EXPECT_NE(first_line.find(fmt::format("\"{}\"", day)), std::string::npos)
            << page << ": " << first_line;
    }
}

TEST(PackageTest, DesktopFileAndPolkitActions) {
    const std::string desktop = read_file(kSources / "velka-vpn.desktop");
    EXPECT_NE(desktop.find("\nExec=/usr/bin/velka_vpn %u\n"), std::string::npos);
    EXPECT_NE(desktop.find("\nMimeType=x-scheme-handler/velkavpn;\n"), std::string::npos);
    EXPECT_NE(desktop.find("\nIcon=velka-vpn\n"), std::string::npos);
    // The client names its window after the entry (velka-vpn.desktop).
    EXPECT_NE(desktop.find("\nStartupWMClass=velka-vpn\n"), std::string::npos);

    const std::string policy = read_file(kSources / "velka-vpn.policy");
    // The update installer is the one program the installed client starts through pkexec; the
    // service is systemd's.
    const auto at = policy.find(
        "<annotate key=\"org.freedesktop.policykit.exec.path\">"
        "/usr/lib/velka-vpn/velka-vpn-install-update<");
    ASSERT_NE(at, std::string::npos);
    const auto action = policy.rfind("<action ", at);
    EXPECT_NE(policy.substr(action, at - action).find("<allow_active>auth_admin_keep<"),
              std::string::npos);
    EXPECT_EQ(policy.find("velka-vpn-service"), std::string::npos);
    EXPECT_EQ(policy.find("<action ", action + 1), std::string::npos) << "one action only";
    // The elevated install and removal scripts run through /bin/sh: a kept authorisation for it
    // would give every program of the user a root shell.
    EXPECT_EQ(policy.find(">/bin/sh<"), std::string::npos);
    EXPECT_EQ(policy.find(">/usr/bin/sh<"), std::string::npos);
}

// The polkit rule, run by node with polkit's objects stood in for (polkitd's own run is the test
// under a real systemd): yes only for start, stop and restart of the asking user's own instance
// from a local, active session; every other request is left to systemd's rules.
TEST(PackageTest, PolkitRuleLetsAUserAtTheMachineManageOnlyTheirOwnInstance) {
    struct Case {
        const char* what;
        const char* action;
        const char* verb;
        const char* unit;
        bool local, active;
        const char* answer;  // JSON: "yes" or null
    } cases[] = {
        {"start", "org.freedesktop.systemd1.manage-units", "start", "velka-vpn@1000.service", true,
         true, "\"yes\""},
        {"stop", "org.freedesktop.systemd1.manage-units", "stop", "velka-vpn@1000.service", true,
         true, "\"yes\""},
        {"restart", "org.freedesktop.systemd1.manage-units", "restart", "velka-vpn@1000.service",
         true, true, "\"yes\""},
        {"reload", "org.freedesktop.systemd1.manage-units", "reload", "velka-vpn@1000.service",
         true, true, "null"},
        {"enable", "org.freedesktop.systemd1.manage-unit-files", "enable", "velka-vpn@1000.service",
         true, true, "null"},
        {"another user's", "org.freedesktop.systemd1.manage-units", "start",
         "velka-vpn@1001.service", true, true, "null"},
        {"root's", "org.freedesktop.systemd1.manage-units", "start", "velka-vpn@0.service", true,
         true, "null"},
        {"a uid with a leading zero", "org.freedesktop.systemd1.manage-units", "start",
         "velka-vpn@01000.service", true, true, "null"},
        {"another unit", "org.freedesktop.systemd1.manage-units", "start", "ssh.service", true,
         true, "null"},
        {"a longer name", "org.freedesktop.systemd1.manage-units", "start",
         "xvelka-vpn@1000.service", true, true, "null"},
        {"remote", "org.freedesktop.systemd1.manage-units", "start", "velka-vpn@1000.service",
         false, true, "null"},
        {"inactive", "org.freedesktop.systemd1.manage-units", "start", "velka-vpn@1000.service",
         true, false, "null"},
    };
    std::vector<std::string> table, expected;
    for (const auto& c : cases) {
        table.push_back(
            fmt::format(R"({{"action":"{}","details":{{"verb":"{}","unit":"{}"}},"user":"ann",)"
                        R"("uids":{{"ann":"1000"}},"local":{},"active":{}}})",
                        c.action, c.verb, c.unit, c.local, c.active));
        expected.push_back(c.answer);
    }
    // A user `id` does not know.
    table.push_back(
        R"({"action":"org.freedesktop.systemd1.manage-units","details":{"verb":"start",)"
        R"("unit":"velka-vpn@1000.service"},"user":"gone","uids":{},"local":true,"active":true})");
    expected.push_back("null");
    const auto answers = test::run_checked(
        {"node", (kSources / "tests/polkit_rule_harness.js").string(),
         (kSources / "velka-vpn.rules").string(), fmt::format("[{}]", fmt::join(table, ","))});
    // One answer per case, each "yes" or null, so the array splits at its commas.
    ASSERT_TRUE(answers.out.starts_with('[') && answers.out.ends_with(']')) << answers.out;
    std::vector<std::string> got;
    std::istringstream items(answers.out.substr(1, answers.out.size() - 2));
    for (std::string item; std::getline(items, item, ',');) got.push_back(item);
    ASSERT_EQ(got.size(), expected.size()) << answers.out;
    for (std::size_t i = 0; i < expected.size(); ++i)
        EXPECT_EQ(got[i], expected[i]) << (i < std::size(cases) ? cases[i].what : "unknown user");
}

// The systemd branch runs only on the machine's own root, with systemd up, and never fails; it
// goes through Debian's helpers, and systemctl only reloads.
TEST(PackageTest, MaintainerScriptsLeaveOtherRootsAndSystemdLessMachinesAlone) {
    for (const char* name : {"postinst", "prerm", "postrm"}) {
        const std::string script = read_file(kSources / "debian" / name);
        SCOPED_TRACE(name);
        std::istringstream lines(script);
        bool guarded = false;
        for (std::string line; std::getline(lines, line);) {
            line.erase(0, line.find_first_not_of(' '));
            if (line.starts_with("#")) continue;
            if (line.starts_with("if ") && line.find("/run/systemd/system") != std::string::npos)
                guarded = line.find("[ -z \"${DPKG_ROOT:-}\" ]") != std::string::npos ||
                          line.find("[ -z \"$root\" ]") != std::string::npos;
            if (line.find("systemctl ") != std::string::npos ||
                line.find("deb-systemd-invoke ") != std::string::npos) {
                EXPECT_TRUE(guarded) << line;
                EXPECT_NE(line.find("|| true"), std::string::npos) << line;
            }
            if (line.find("systemctl ") != std::string::npos && !line.starts_with("deb-")) {
                EXPECT_NE(line.find("daemon-reload"), std::string::npos) << line;
            }
            if (line == "fi") guarded = false;
        }
    }
    const std::string postrm = read_file(kSources / "debian/postrm");
    EXPECT_EQ(postrm.find("/home"), std::string::npos);
    EXPECT_EQ(postrm.find("~"), std::string::npos);
}

// lintian, where it is installed (scripts/bootstrap installs it): no error and no warning.
TEST(PackageTest, LintianFindsNoErrorOrWarning) {
    auto ran = platform::system_process_runner().run_capture(
        {"lintian", "--allow-root", "--no-tag-display-limit", kDeb.string()}, 600s);
    if (!ran) GTEST_SKIP() << "lintian cannot run here: " << ran.error();
    std::istringstream lines(ran->out);
    for (std::string line; std::getline(lines, line);)
        EXPECT_FALSE(line.starts_with("E: ") || line.starts_with("W: ")) << line;
    EXPECT_TRUE(ran->status.success()) << ran->out << ran->err;
}

std::string run_out(const std::vector<std::string>& argv) {
    return test::run_checked(argv).out;
}

// The programs, two of which run as root, carry Debian's hardening: position-independent, full
// RELRO with immediate binding, the stack protector and fortified calls, control-flow markers
// (endbr64 only: Debian 12's Scrt1.o and crti.o carry no IBT/SHSTK notes, so the linker drops
// them from every program); and every compilation had the flags that leave no mark of their own.
// No build folder's path is in them.
TEST(PackageTest, ProgramsAreHardened) {
    for (const auto& program : kPrograms) {
        SCOPED_TRACE(program.string());
        EXPECT_NE(run_out({"readelf", "-h", program.string()}).find("DYN ("), std::string::npos)
            << "not position-independent";
        EXPECT_NE(run_out({"readelf", "-lW", program.string()}).find("GNU_RELRO"),
                  std::string::npos);
        const std::string dynamic = run_out({"readelf", "-dW", program.string()});
        EXPECT_TRUE(dynamic.find("BIND_NOW") != std::string::npos ||
                    dynamic.find("Flags: NOW") != std::string::npos)
            << dynamic;
        const std::string symbols = run_out({"readelf", "--dyn-syms", "-W", program.string()});
        EXPECT_NE(symbols.find("__stack_chk_fail"), std::string::npos);
        EXPECT_TRUE(symbols.find("_chk@") != std::string::npos) << "no fortified call";
        EXPECT_NE(
            run_out({"objdump", "-d", "--no-show-raw-insn", program.string()}).find("endbr64"),
            std::string::npos);
        const std::string shipped = read_file(program);
        EXPECT_EQ(shipped.find(VELKA_SOURCE_DIR), std::string::npos) << "the source folder's path";
    }
    const std::string commands = read_file(kReleaseTree / "compile_commands.json");
    std::istringstream lines(commands);
    std::size_t compilations = 0;
    for (std::string line; std::getline(lines, line);) {
        if (line.find("\"command\":") == std::string::npos) continue;
        ++compilations;
        for (const char* flag :
             {"-D_FORTIFY_SOURCE=2", "-fstack-protector-strong", "-fstack-clash-protection",
              "-fcf-protection", "-ffile-prefix-map="})
            EXPECT_NE(line.find(flag), std::string::npos) << flag << " missing: " << line;
    }
    EXPECT_GT(compilations, 0u);
}

// Packing the same programs again, later, from other copies with other times and another umask,
// gives the same bytes.
TEST(PackageTest, PackingTheSameProgramsTwiceGivesTheSameArchive) {
    test::TempDir dir;
    std::array<fs::path, 2> debs;
    for (int round = 0; round < 2; ++round) {
        const auto copies = dir.path / fmt::format("programs-{}", round);
        fs::create_directories(copies);
        std::vector<std::string> argv{(kSources / "build_deb").string(),
                                      (dir.path / fmt::format("out-{}.deb", round)).string(),
                                      std::string(common::kAppVersion)};
        for (const auto& program : kPrograms) {
            fs::copy_file(program, copies / program.filename());
            fs::last_write_time(copies / program.filename(),
                                fs::file_time_type::clock::now() - std::chrono::hours(24 * round));
            argv.push_back((copies / program.filename()).string());
        }
        argv.push_back("xz");
        debs[static_cast<std::size_t>(round)] = argv[1];
        const std::string umask = round == 0 ? "umask 022" : "umask 077";
        std::vector<std::string> shell{"sh", "-c", umask + "; exec \"$0\" \"$@\""};
        shell.insert(shell.end(), argv.begin(), argv.end());
        test::run_checked(shell);
    }
    const std::string first = read_file(debs[0]);
    ASSERT_FALSE(first.empty());
    EXPECT_TRUE(first == read_file(debs[1])) << "the two archives differ";
}

// Stand-ins for Debian's systemd helpers and systemctl, first on the maintainer scripts' PATH,
// that write each call to `calls` ("NAME DPKG_ROOT=… ARGS"). The helper then does its work for
// real where `pass_helper` is set (it keeps to DPKG_ROOT); the others only record: under a private
// root nothing may reach this machine's systemd.
struct Recorders {
    fs::path bin, calls;

    Recorders(const fs::path& dir, bool pass_helper) : bin(dir / "bin"), calls(dir / "calls") {
        fs::create_directories(bin);
        // systemd-sysusers is recorded only, so that no test makes a user anywhere.
        for (const char* name :
             {"deb-systemd-helper", "deb-systemd-invoke", "systemctl", "systemd-sysusers"}) {
            std::ofstream script(bin / name);
            script << "#!/bin/sh\nprintf '%s DPKG_ROOT=%s %s\\n' " << name
                   << " \"${DPKG_ROOT:-}\" \"$*\" >>" << calls << "\n";
            if (pass_helper && std::string_view(name) == "deb-systemd-helper")
                script << "exec /usr/bin/deb-systemd-helper \"$@\"\n";
            script.close();
            fs::permissions(bin / name, fs::perms(0755));
        }
    }
    std::vector<std::string> env() const {
        const char* path = std::getenv("PATH");
        return {"env", "PATH=" + bin.string() + ":" + (path ? path : "/usr/bin:/bin")};
    }
    // The calls since the last take.
    std::vector<std::string> take() const {
        std::vector<std::string> lines;
        std::ifstream in(calls);
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        fs::remove(calls);
        return lines;
    }
};

// Runs `argv` with the recorders first on PATH.
platform::CaptureResult run_recorded(const Recorders& recorders, std::vector<std::string> argv) {
    auto full = recorders.env();
    full.insert(full.end(), argv.begin(), argv.end());
    return test::run_checked(full);
}

// A process started from `program`, ended when the test is.
std::unique_ptr<platform::ChildProcess> start_copy(
    const fs::path& program, std::vector<std::string> args,
    std::vector<std::pair<std::string, std::string>> env = {}) {
    platform::SpawnOptions o;
    o.argv = {program.string()};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.extra_env = std::move(env);
    o.own_process_group = true;
    o.die_with_parent = true;
    o.pipe_stdout = false;
    o.pipe_stderr = false;
    auto child = platform::system_process_runner().spawn(o);
    EXPECT_TRUE(child) << child.error();
    return child ? std::move(*child) : nullptr;
}

// GLib's verdict on the entry, for a user whose data folder is `home_data`, on a system whose
// only data folder is the root's. GLib shows only an entry whose program exists, so the lookup
// runs in a mount namespace of its own where /usr/bin also holds the root's client; `scratch` is
// an empty folder for that.
std::string desktop_entry_state(const fs::path& scratch, const fs::path& home_data,
                                const fs::path& root) {
    fs::create_directories(scratch);
    auto shown =
        test::run_checked({"unshare", "--mount", "env", "-u", "XDG_CURRENT_DESKTOP",
                           "XDG_DATA_HOME=" + home_data.string(),
                           "XDG_DATA_DIRS=" + (root / "usr/share").string(), "sh", "-c",
                           "mount -t tmpfs tmpfs \"$1\" && mkdir \"$1/upper\" \"$1/work\" && "
                           "ln -s \"$2\" \"$1/upper/velka_vpn\" && mount -t overlay overlay -o "
                           "\"lowerdir=/usr/bin,upperdir=$1/upper,workdir=$1/work\" /usr/bin && "
                           "exec \"$3\" velka-vpn.desktop",
                           "sh", scratch.string(), (root / "usr/lib/velka-vpn/velka_vpn").string(),
                           VELKA_DESKTOP_ENTRY_SHOWN})
            .out;
    while (!shown.empty() && shown.back() == '\n') shown.pop_back();
    return shown;
}

bool has_call(const std::vector<std::string>& calls, const std::string& call) {
    return std::find(calls.begin(), calls.end(), call) != calls.end();
}

// The machine's places that the maintainer scripts must leave alone however they are run in a
// private root: the units folder and /var/lib. While dpkg runs, folders of the test stand over
// them in a mount namespace of its own, since other suites on this machine make and remove the
// real ones meanwhile. They hold what such a machine may: the unit an earlier client wrote,
// enabled, and the service's folder.
struct HostPlaces {
    fs::path units, var_lib;

    explicit HostPlaces(const fs::path& dir) : units(dir / "units"), var_lib(dir / "var-lib") {
        fs::create_directories(units / "multi-user.target.wants");
        std::ofstream(units / "velka-vpn.service")
            << "[Service]\nExecStart=\"/usr/lib/velka-vpn/velka-vpn-service\"\n"
               "Environment=VELKA_CLIENT_UID=1000\n";
        fs::create_symlink("/etc/systemd/system/velka-vpn.service",
                           units / "multi-user.target.wants/velka-vpn.service");
        fs::create_directories(var_lib / "velka-vpn/logs");
        std::ofstream(var_lib / "velka-vpn/logs/service.log") << "x\n";
    }
    // `argv` with the test's folders over the machine's places.
    std::vector<std::string> over(const std::vector<std::string>& argv) const {
        std::vector<std::string> wrapped{
            "unshare",
            "--mount",
            "sh",
            "-c",
            "mount --bind \"$1\" /etc/systemd/system && mount --bind \"$2\" /var/lib && "
            "shift 2 && exec \"$@\"",
            "sh",
            units.string(),
            var_lib.string()};
        wrapped.insert(wrapped.end(), argv.begin(), argv.end());
        return wrapped;
    }
    // Every path under both, with a file's text or a link's target.
    std::map<std::string, std::string> now() const {
        std::map<std::string, std::string> seen;
        for (const auto& top : {units, var_lib})
            for (const auto& entry : fs::recursive_directory_iterator(top)) {
                const auto name = entry.path().lexically_relative(top.parent_path()).string();
                if (entry.is_symlink())
                    seen[name] = "-> " + fs::read_symlink(entry.path()).string();
                else
                    seen[name] = entry.is_regular_file() ? read_file(entry.path()) : "/";
            }
        return seen;
    }
};

class PackageRootTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (auto why = test::needs_root()) GTEST_SKIP() << *why;
    }
    test::TempDir dir_;
};

// In a private root, with and without sing-box's own package: over a synthetic 0.2.31 whose
// client had written its own unit and started a copy of the service by hand; the menu entry for
// a user after the client's set-up; removal with a copy of the service started from the installed
// program; purge. None of them reaches the machine's own places. Only these installations force
// the dependencies: the private root holds none.
TEST_F(PackageRootTest, UpgradesAnOlderClientAndPurgesCleanly) {
    const std::string sleep_program = read_file("/bin/sleep");
    ASSERT_FALSE(sleep_program.empty());

    for (const bool with_singbox : {false, true}) {
        SCOPED_TRACE(with_singbox ? "with sing-box's package" : "without sing-box");
        const auto here = dir_.path / (with_singbox ? "with" : "without");
        fs::create_directories(here);
        const Recorders recorders(here, true);
        const HostPlaces host(here / "host");
        const auto host_before = host.now();
        test::DpkgRoot root(here / "root");
        const auto dpkg = [&](std::vector<std::string> args) {
            const std::string step = fmt::format("{}", fmt::join(args, " "));
            run_recorded(recorders, host.over(root.dpkg(std::move(args))));
            EXPECT_EQ(host.now(), host_before)
                << "dpkg " << step << " reached the machine's places";
        };
        const std::string at_root = "DPKG_ROOT=" + root.dir().string() + " ";
        if (with_singbox)
            root.install(
                test::build_deb(here, {.name = "sing-box",
                                       .version = "1.12.0",
                                       .files = {{"usr/bin/sing-box", "#!/bin/sh\nexit 0\n"}}}));

        // The older client: its unit for the installed program, enabled for uid 1000, and a copy
        // of the service it started through pkexec.
        root.install(test::build_deb(
            here, {.version = "0.2.31",
                   .files = {{"usr/lib/velka-vpn/velka_vpn", "velka-vpn 0.2.31\n"},
                             {"usr/lib/velka-vpn/velka-vpn-service", sleep_program}}}));
        ASSERT_EQ(root.installed_version(), "0.2.31");
        const auto units = root.dir() / "etc/systemd/system";
        fs::create_directories(units / "multi-user.target.wants");
        std::ofstream(units / "velka-vpn.service")
            << "[Service]\nExecStart=\"/usr/lib/velka-vpn/velka-vpn-service\"\n"
               "Environment=VELKA_CLIENT_UID=1000\n";
        fs::create_symlink(units / "velka-vpn.service",
                           units / "multi-user.target.wants/velka-vpn.service");
        const auto old_copy =
            start_copy(root.dir() / "usr/lib/velka-vpn/velka-vpn-service", {"600"});
        ASSERT_NE(old_copy, nullptr);
        recorders.take();

        dpkg({"--force-depends", "-i", kDeb.string()});
        EXPECT_EQ(root.installed_version(), std::string(common::kAppVersion));
        const auto client = root.dir() / "usr/lib/velka-vpn/velka_vpn";
        EXPECT_TRUE(fs::is_regular_file(client));
        EXPECT_EQ(fs::read_symlink(root.dir() / "usr/bin/velka_vpn"), "../lib/velka-vpn/velka_vpn");
        // The older copy ran a program the upgrade replaced: stopped.
        auto ended = old_copy->try_wait();
        ASSERT_TRUE(ended.has_value());
        EXPECT_TRUE(ended->has_value()) << "the copy started by hand still runs";
        // Its unit gave way to the package's, enabled for the same user; nothing was enabled
        // otherwise, and nothing reached this machine's systemd.
        EXPECT_FALSE(fs::exists(fs::symlink_status(units / "velka-vpn.service")));
        EXPECT_FALSE(
            fs::exists(fs::symlink_status(units / "multi-user.target.wants/velka-vpn.service")));
        EXPECT_EQ(fs::read_symlink(units / "multi-user.target.wants/velka-vpn@1000.service"),
                  "/lib/systemd/system/velka-vpn@.service");
        auto calls = recorders.take();
        EXPECT_TRUE(has_call(calls, "deb-systemd-helper " + at_root + "unmask velka-vpn@.service"))
            << fmt::format("{}", fmt::join(calls, "\n"));
        // sing-box's own user is made in the root, and only there.
        const std::string make_user =
            "systemd-sysusers " + at_root + "--root=" + root.dir().string() + " velka-vpn.conf";
        EXPECT_TRUE(has_call(calls, make_user)) << fmt::format("{}", fmt::join(calls, "\n"));
        for (const auto& call : calls)
            EXPECT_TRUE(call.starts_with("deb-systemd-helper ") || call == make_user) << call;

        // A user's first start: the client's set-up leaves the package's entry in the menu, and
        // takes away the hidden copy an earlier client wrote under its name.
        const auto home_data = here / "home/u/.local/share";
        const auto system_data = root.dir() / "usr/share";
        const auto entry_state = [&] {
            return desktop_entry_state(here / "scratch", home_data, root.dir());
        };
        EXPECT_EQ(entry_state(), "shown");
        fs::create_directories(home_data / "applications");
        std::ofstream(home_data / "applications/velka-vpn.desktop")
            // (Its program at /usr/bin, where the lookup finds the root's client.)
            << platform::desktop_entry_text({.name = "Velka VPN",
                                             .exec = "/usr/bin/velka_vpn",
                                             .takes_url = true,
                                             .mime_type = "x-scheme-handler/velkavpn",
                                             .no_display = true});
        EXPECT_EQ(entry_state(), "hidden");
        platform::FakeProcessRunner runner;
        ASSERT_TRUE(
            platform::register_url_scheme(runner, {.scheme = "velkavpn",
                                                   .app_name = "Velka VPN",
                                                   .program = client,
                                                   .applications_dir = home_data / "applications",
                                                   .system_data_dirs = {system_data}}));
        EXPECT_EQ(entry_state(), "shown");
        EXPECT_TRUE(runner.runs().empty());

        // What the client and the service wrote as root, beside the package's own files.
        std::filesystem::create_directories(root.dir() / "var/lib/velka-vpn/logs");
        std::ofstream(root.dir() / "var/lib/velka-vpn/logs/service.log") << "x\n";
        const auto home_file = here / "home/u/.local/share/VelkaVPN/settings.json";
        std::filesystem::create_directories(home_file.parent_path());
        std::ofstream(home_file) << "{}";

        // A copy of the service started from the installed program, as an older client did.
        const auto socket = here / "service.sock";
        const auto copy = start_copy(root.dir() / "usr/lib/velka-vpn/velka-vpn-service", {},
                                     {{"VELKA_SOCKET_PATH", socket.string()},
                                      {"VELKA_SERVICE_DIR", (here / "service").string()},
                                      {"VELKA_FIREWALL", "dry-run"},
                                      {"VELKA_CLIENT_UID", ""}});
        ASSERT_NE(copy, nullptr);
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (!fs::exists(socket) && !copy->try_wait().value_or(std::nullopt) &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(20ms);
        ASSERT_TRUE(fs::exists(socket)) << "the copy did not start";

        dpkg({"--remove", "velka-vpn"});
        ended = copy->try_wait();
        ASSERT_TRUE(ended.has_value());
        ASSERT_TRUE(ended->has_value()) << "removal left the copy running";
        EXPECT_EQ((*ended)->signal, 0) << "it was killed rather than stopped";
        calls = recorders.take();
        EXPECT_TRUE(has_call(calls, "deb-systemd-helper " + at_root + "mask velka-vpn@.service"))
            << fmt::format("{}", fmt::join(calls, "\n"));
        for (const auto& call : calls) EXPECT_TRUE(call.starts_with("deb-systemd-helper ")) << call;

        dpkg({"--purge", "velka-vpn"});
        EXPECT_EQ(root.installed_version(), std::nullopt);
        for (const auto& [path, entry] : contents()) {
            if (entry.mode[0] == 'd') continue;
            EXPECT_FALSE(fs::exists(fs::symlink_status(root.dir() / path))) << path;
        }
        // Nothing of the package is left anywhere in the root but the user's data.
        for (const auto& entry : fs::recursive_directory_iterator(root.dir())) {
            const auto name = entry.path().lexically_relative(root.dir()).string();
            EXPECT_EQ(name.find("velka"), std::string::npos) << name;
        }
        EXPECT_TRUE(fs::exists(home_file)) << "a user's data stays";
        EXPECT_EQ(fs::exists(root.dir() / "usr/bin/sing-box"), with_singbox);
        if (with_singbox) {
            EXPECT_EQ(root.installed_version("sing-box"), "1.12.0");
        }
        for (const auto& call : recorders.take())
            EXPECT_TRUE(call.starts_with("deb-systemd-helper ")) << call;
    }
}

// The scripts as they run on a machine of their own with systemd up: in namespaces of this test,
// where /run says so, the unit folder is a fresh one and only the scripts' own processes are seen.
// The calls they make, in order, for each step.
TEST_F(PackageRootTest, OnAMachineWithSystemdTheScriptsGoThroughDebiansHelpers) {
    const Recorders recorders(dir_.path, false);
    test::run_checked({"dpkg-deb", "--control", kDeb.string(), (dir_.path / "control").string()});
    const std::string legacy =
        "printf '%s\\n' 'ExecStart=\"/usr/lib/velka-vpn/velka-vpn-service\"' "
        "'Environment=VELKA_CLIENT_UID=1000' >/etc/systemd/system/velka-vpn.service && "
        "mkdir -p /etc/systemd/system/multi-user.target.wants && ln -s "
        "/etc/systemd/system/velka-vpn.service "
        "/etc/systemd/system/multi-user.target.wants/velka-vpn.service && ";
    struct Step {
        const char* what;
        std::string arrange;  // shell text run first
        std::vector<std::string> script;
        std::vector<std::string> calls;
    } steps[] = {
        {"first installation: nothing started or enabled",
         "",
         {"postinst", "configure"},
         {"systemd-sysusers DPKG_ROOT= velka-vpn.conf",
          "deb-systemd-helper DPKG_ROOT= unmask velka-vpn@.service",
          "systemctl DPKG_ROOT= --system daemon-reload",
          "deb-systemd-invoke DPKG_ROOT= try-restart velka-vpn@*.service"}},
        {"upgrade from a client that wrote its own unit: stopped, started again as the package's",
         legacy,
         {"postinst", "configure", "0.2.31"},
         {"systemd-sysusers DPKG_ROOT= velka-vpn.conf",
          "deb-systemd-helper DPKG_ROOT= unmask velka-vpn@.service",
          "deb-systemd-invoke DPKG_ROOT= stop velka-vpn.service",
          "systemctl DPKG_ROOT= --system daemon-reload",
          "deb-systemd-invoke DPKG_ROOT= try-restart velka-vpn@*.service",
          "deb-systemd-invoke DPKG_ROOT= start velka-vpn@1000.service"}},
        {"upgrade: the old prerm leaves the service running",
         "",
         {"prerm", "upgrade", "0.2.33"},
         {}},
        {"removal stops every instance",
         "",
         {"prerm", "remove"},
         {"deb-systemd-invoke DPKG_ROOT= stop velka-vpn@*.service"}},
        {"after removal: reloaded, masked",
         "",
         {"postrm", "remove"},
         {"systemctl DPKG_ROOT= --system daemon-reload",
          "deb-systemd-helper DPKG_ROOT= mask velka-vpn@.service"}},
        {"purge",
         "",
         {"postrm", "purge"},
         {"deb-systemd-helper DPKG_ROOT= purge velka-vpn@.service",
          "deb-systemd-helper DPKG_ROOT= unmask velka-vpn@.service"}},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        std::string command =
            "mount -t tmpfs tmpfs /run && mkdir -p /run/systemd/system && "
            "mount -t tmpfs tmpfs /etc/systemd/system && " +
            step.arrange + "exec \"$0\" \"$@\"";
        std::vector<std::string> argv{
            "unshare",      "--mount", "--pid", "--fork",
            "--mount-proc", "env",     "-u",    "DPKG_ROOT",
            "sh",           "-c",      command, (dir_.path / "control" / step.script[0]).string()};
        argv.insert(argv.end(), step.script.begin() + 1, step.script.end());
        run_recorded(recorders, argv);
        EXPECT_EQ(recorders.take(), step.calls);
    }
}

}  // namespace
}  // namespace velka
