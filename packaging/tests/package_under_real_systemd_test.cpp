// The package on a machine run by a real systemd, as a desktop user meets it: systemd boots as
// PID 1 of a machine of the test's own (private pid, mount, network and cgroup namespaces over an
// overlay of this machine's root, packaging/tests/boot_systemd) with D-Bus, logind and polkit, and
// an ordinary user with a session on seat0. The user starts, uses, restarts and stops their own
// instance of the confined unit without a password, and nothing else; a second user's instance
// cannot run beside it and takes nothing of it; root installs, removes and purges the package. The
// stand-in sing-box is /usr/bin/sing-box there.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "velka/platform/process.hpp"
#include "velka/test_support/dpkg_root.hpp"
#include "velka/test_support/eventually.hpp"
#include "velka/test_support/temp_dir.hpp"

namespace velka {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path kDeb = VELKA_DEB;
const fs::path kBootScript = fs::path(VELKA_PACKAGING_DIR) / "tests/boot_systemd";
constexpr const char* kUser = "velka-tester";
constexpr const char* kSocket = "/run/velka-vpn/velka-vpn.sock";
constexpr const char* kHelperDir = "/usr/local/lib/velka-test/";
// The client's one request and its reply, as the machine's users run it.
constexpr const char* kRequest = "/usr/local/lib/velka-test/velka_service_request";

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

// Where this machine keeps its cgroup v2 hierarchy: all of /sys/fs/cgroup, or the hybrid layout's
// /sys/fs/cgroup/unified.
std::optional<fs::path> cgroup2_mount() {
    std::ifstream mounts("/proc/self/mountinfo");
    std::vector<fs::path> found;
    for (std::string line; std::getline(mounts, line);) {
        // "ID PARENT MAJ:MIN ROOT MOUNT-POINT OPTIONS ... - TYPE SOURCE SUPER-OPTIONS"
        std::istringstream words(line);
        std::string id, parent, device, root, point;
        words >> id >> parent >> device >> root >> point;
        if (line.find(" - cgroup2 ") != std::string::npos && root == "/") found.push_back(point);
    }
    for (const fs::path wanted : {"/sys/fs/cgroup", "/sys/fs/cgroup/unified"})
        if (std::find(found.begin(), found.end(), wanted) != found.end()) return wanted;
    return std::nullopt;
}

platform::CaptureResult run(const std::vector<std::string>& argv,
                            std::chrono::milliseconds timeout = 120s) {
    auto ran = platform::system_process_runner().run_capture(argv, timeout);
    if (!ran) {
        ADD_FAILURE() << argv.front() << ": " << ran.error();
        return {};
    }
    return *ran;
}

// The machine: its systemd, ended with the test, and its cgroup, removed after.
class Machine {
  public:
    Machine(const fs::path& dir, const fs::path& cgroup2)
        : dir_(dir), cgroup_(cgroup2 / fmt::format("velka-real-systemd-{}", ::getpid())) {}

    ~Machine() {
        // unshare holds on through SIGTERM; its end takes the machine's PID 1 with it.
        if (unshare_) (void)unshare_->terminate(0ms);
        // Its processes die with its PID 1; the cgroups it made go once they are empty.
        (void)test::eventually([&] {
            std::error_code ec;
            std::vector<fs::path> dirs;
            for (auto it = fs::recursive_directory_iterator(cgroup_, ec);
                 !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
                if (it->is_directory(ec)) dirs.push_back(it->path());
            for (auto d = dirs.rbegin(); d != dirs.rend(); ++d) fs::remove(*d, ec);
            fs::remove(cgroup_, ec);
            return !fs::exists(cgroup_);
        });
    }

    // Boots it with `files` in /usr/local/lib/velka-test; an error text when it did not come up.
    std::optional<std::string> boot(const fs::path& stand_in, const std::vector<fs::path>& files) {
        fs::create_directories(cgroup_);
        fs::create_directories(dir_ / "machine");
        platform::SpawnOptions o;
        o.argv = {"sh",
                  "-c",
                  "echo $$ >\"$1/cgroup.procs\" && exec >\"$2\" 2>&1 && shift 2 && "
                  "exec unshare --mount --pid --net --cgroup --fork --kill-child \"$@\"",
                  "sh",
                  cgroup_.string(),
                  (dir_ / "console.log").string(),
                  kBootScript.string(),
                  (dir_ / "machine").string(),
                  stand_in.string(),
                  kUser};
        for (const auto& file : files) o.argv.push_back(file.string());
        o.own_process_group = true;
        o.die_with_parent = true;
        o.pipe_stdout = false;
        o.pipe_stderr = false;
        auto child = platform::system_process_runner().spawn(o);
        if (!child) return child.error();
        unshare_ = std::move(*child);
        // Its PID 1, once the boot script has handed over to systemd.
        const bool started = test::eventually(
            [&] {
                for (const auto& entry : fs::directory_iterator("/proc")) {
                    const auto status = read_file(entry.path() / "status");
                    if (status.find(fmt::format("\nPPid:\t{}\n", unshare_->pid())) ==
                        std::string::npos)
                        continue;
                    if (trimmed(read_file(entry.path() / "comm")) != "systemd") return false;
                    init_ = entry.path().filename().string();
                    return true;
                }
                return false;
            },
            60s, 50ms);
        if (!started) return "systemd did not start: " + read_file(dir_ / "console.log");
        // Until systemd listens, systemctl cannot reach it; then it waits for the boot's end.
        platform::CaptureResult up;
        (void)test::eventually(
            [&] {
                up = inside({"systemctl", "is-system-running", "--wait"});
                return !up.out.empty();
            },
            60s, 100ms);
        const auto state = trimmed(up.out);
        if (state != "running" && state != "degraded")
            return "the machine did not finish booting (" + state + "): " + up.err +
                   read_file(dir_ / "console.log");
        return std::nullopt;
    }

    // `argv` in the machine as root, outside any unit (systemctl and the like).
    platform::CaptureResult inside(std::vector<std::string> argv) const {
        std::vector<std::string> full{"nsenter", "--target", init_, "--mount",
                                      "--pid",   "--net",    "--"};
        full.insert(full.end(), argv.begin(), argv.end());
        return run(full);
    }

    // `argv` as a unit of the machine's systemd: root's, `user`'s, or, with `session`, `user`'s
    // in a session on seat0 opened by PAM's systemd module, as a user at the machine has.
    platform::CaptureResult unit(std::vector<std::string> argv, const std::string& user = {},
                                 bool session = false) const {
        std::vector<std::string> full{"systemd-run", "--quiet", "--wait", "--pipe", "--collect"};
        if (!user.empty()) full.insert(full.end(), {"-p", "User=" + user});
        if (session)
            full.insert(full.end(), {"-p", "PAMName=velka-test-seat", "-E", "XDG_SEAT=seat0", "-E",
                                     "XDG_SESSION_CLASS=user", "-E", "XDG_SESSION_TYPE=tty"});
        full.push_back("--");
        full.insert(full.end(), argv.begin(), argv.end());
        return inside(full);
    }

    // The programs running in a unit's cgroup, as this machine sees them: path and uid.
    std::vector<std::pair<std::string, std::string>> programs_of(const std::string& name) const {
        const auto group = trimmed(inside({"systemctl", "show", "-P", "ControlGroup", name}).out);
        std::vector<std::pair<std::string, std::string>> found;
        if (group.empty()) return found;
        std::istringstream pids(
            read_file(cgroup_ / fs::path(group).relative_path() / "cgroup.procs"));
        for (std::string pid; std::getline(pids, pid);) {
            std::error_code ec;
            const auto exe = fs::read_symlink(fs::path("/proc") / pid / "exe", ec).string();
            const auto status = read_file(fs::path("/proc") / pid / "status");
            const auto uid = status.find("\nUid:\t");
            found.emplace_back(exe,
                               uid == std::string::npos
                                   ? ""
                                   : status.substr(uid + 6, status.find('\t', uid + 6) - uid - 6));
        }
        return found;
    }

  private:
    fs::path dir_, cgroup_;
    std::unique_ptr<platform::ChildProcess> unshare_;
    std::string init_;
};

std::string outcome(const platform::CaptureResult& r) {
    return fmt::format("{}\nout: {}\nerr: {}", r.status.describe(), r.out, r.err);
}

// A machine booted with the package installed, and its user.
class PackageUnderRealSystemd : public ::testing::Test {
  protected:
    void SetUp() override {
        if (auto why = test::needs_root()) GTEST_SKIP() << *why;
        const auto cgroup2 = cgroup2_mount();
        if (!cgroup2)
            GTEST_SKIP() << "no cgroup v2 hierarchy at /sys/fs/cgroup or /sys/fs/cgroup/unified";
        const auto namespaces = platform::system_process_runner().run_capture(
            {"unshare", "--mount", "--pid", "--net", "--cgroup", "--fork", "true"}, 30s);
        if (!namespaces || !namespaces->status.success())
            GTEST_SKIP() << "no private pid, mount, network and cgroup namespaces here: "
                         << (namespaces ? namespaces->err : namespaces.error());
        ASSERT_TRUE(fs::exists(kDeb)) << kDeb;

        machine_.emplace(dir_.path, *cgroup2);
        if (auto failed = machine_->boot(VELKA_FAKE_SINGBOX, {kDeb, VELKA_SERVICE_REQUEST}))
            FAIL() << *failed;
        uid_ = uid_of(kUser);
        ASSERT_FALSE(uid_.empty());
        const auto ran =
            machine_->unit({"dpkg", "-i", std::string(kHelperDir) + kDeb.filename().string()});
        ASSERT_TRUE(ran.status.success()) << outcome(ran);
    }

    Machine& machine() { return *machine_; }

    std::string uid_of(const std::string& user) {
        return trimmed(machine_->inside({"id", "-u", user}).out);
    }

    // `argv` as `user` in a session at the machine.
    platform::CaptureResult as(const std::string& user, std::vector<std::string> argv) {
        return machine_->unit(std::move(argv), user, true);
    }

    platform::CaptureResult systemctl_as(const std::string& user, const std::string& verb,
                                         const std::string& unit) {
        return as(user, {"systemctl", "--no-ask-password", verb, unit});
    }

    // One request line to the service's socket as `user`, as the client sends it.
    platform::CaptureResult request_as(const std::string& user, const std::string& line) {
        return as(user, {kRequest, kSocket, line});
    }

    // Whether a status request of `user` is answered with `text` in the reply within `within`.
    bool status_comes_to(const std::string& user, std::string_view text,
                         std::chrono::seconds within) {
        return test::eventually(
            [&] {
                return request_as(user, R"({"cmd":"status"})").out.find(text) != std::string::npos;
            },
            within, 200ms);
    }

    // `user` starts their own instance. polkit reads the package's rule when it appears; until
    // then a start is refused.
    void start_own_instance(const std::string& user) {
        const auto instance = fmt::format("velka-vpn@{}.service", uid_of(user));
        ASSERT_TRUE(test::eventually(
            [&] { return systemctl_as(user, "start", instance).status.success(); }, 60s, 500ms))
            << outcome(systemctl_as(user, "start", instance));
    }

    std::string uid_;  // kUser's

  private:
    test::TempDir dir_;
    std::optional<Machine> machine_;
};

// A connect as the client sends it, with the kill switch: the contained stand-in runs until a
// disconnect.
const std::string kConnect =
    R"({"cmd":"connect","config_json":"{\"inbounds\":[{\"type\":\"tun\"}],)"
    R"(\"fake_singbox\":{\"mode\":\"run\"}}","server_code":null,"kill_switch":true})";

// The uid the stand-in sing-box runs as among a unit's programs; none when it does not run.
std::optional<std::string> singbox_uid(
    const std::vector<std::pair<std::string, std::string>>& programs) {
    const auto singbox = std::find_if(programs.begin(), programs.end(),
                                      [](const auto& p) { return p.first == "/usr/bin/sing-box"; });
    if (singbox == programs.end()) return std::nullopt;
    return singbox->second;
}

TEST_F(PackageUnderRealSystemd, AUserStartsUsesRestartsAndStopsOnlyTheirOwnConfinedInstance) {
    Machine& machine = this->machine();
    const std::string& uid = uid_;
    const std::string instance = fmt::format("velka-vpn@{}.service", uid);

    // The user's session is one at the machine: on seat0, local and active.
    auto ran = machine.unit({"sh", "-c",
                             "loginctl show-session \"$XDG_SESSION_ID\" -p Seat "
                             "-p Remote -p Active"},
                            kUser, true);
    ASSERT_TRUE(ran.status.success()) << outcome(ran);
    for (const char* property : {"Seat=seat0\n", "Remote=no\n", "Active=yes\n"})
        EXPECT_NE(ran.out.find(property), std::string::npos) << property << " missing: " << ran.out;

    // The confined unit as this systemd rates it.
    ran = machine.inside({"systemd-analyze", "security", "--threshold=40", "--no-pager", instance});
    EXPECT_TRUE(ran.status.success()) << outcome(ran);

    const auto systemctl = [&](const std::string& verb, const std::string& unit) {
        return systemctl_as(kUser, verb, unit);
    };
    ASSERT_NO_FATAL_FAILURE(start_own_instance(kUser));
    EXPECT_EQ(trimmed(machine.inside({"systemctl", "is-active", instance}).out), "active");

    // Nothing else: another user's instance, start at boot.
    for (const auto& [verb, unit] : std::vector<std::pair<std::string, std::string>>{
             {"start", fmt::format("velka-vpn@{}.service", std::stoul(uid) + 1)},
             {"start", "velka-vpn@0.service"},
             {"enable", instance}}) {
        SCOPED_TRACE(verb + " " + unit);
        ran = systemctl(verb, unit);
        EXPECT_FALSE(ran.status.success()) << outcome(ran);
    }
    EXPECT_EQ(trimmed(machine.inside({"systemctl", "is-enabled", instance}).out), "disabled");

    // Connected through the socket: the contained stand-in runs in the unit as a user of its own,
    // neither root nor the served user (whose processes would open their view to it), and the
    // kill switch's table stands.
    ran = request_as(kUser, kConnect);
    ASSERT_TRUE(ran.status.success()) << outcome(ran);
    EXPECT_NE(ran.out.find("\"connected\""), std::string::npos) << ran.out;
    const auto singbox = singbox_uid(machine.programs_of(instance));
    ASSERT_TRUE(singbox) << "no sing-box in the unit";
    EXPECT_NE(*singbox, "0") << "sing-box runs as root";
    EXPECT_NE(*singbox, uid) << "sing-box runs as the served user";
    ran = machine.inside({"nft", "list", "table", "inet", "velka_vpn"});
    EXPECT_TRUE(ran.status.success()) << outcome(ran);
    // The unit refuses the service a network namespace; the table is still judged against the
    // block made from nothing, so a chain added to it is found and the table put back.
    ran = machine.inside({"nft", "add", "chain", "inet", "velka_vpn", "x"});
    EXPECT_TRUE(ran.status.success()) << outcome(ran);
    EXPECT_TRUE(status_comes_to(kUser, "восстановлены", 30s))
        << as(kUser, {"cat", "/var/lib/velka-vpn/logs/service.log"}).out;
    // The user reads the service's log, as the client does, whatever the unit's umask.
    ran = as(kUser, {"cat", "/var/lib/velka-vpn/logs/service.log"});
    EXPECT_NE(ran.out.find("connected"), std::string::npos) << outcome(ran);
    // Heard of from nftables' notifications, told from the service's own transactions.
    EXPECT_NE(ran.out.find("table was changed from outside by nft (pid "), std::string::npos)
        << outcome(ran);

    ran = request_as(kUser, R"({"cmd":"disconnect"})");
    ASSERT_TRUE(ran.status.success()) << outcome(ran);
    EXPECT_NE(ran.out.find("\"idle\""), std::string::npos) << ran.out;
    EXPECT_TRUE(test::eventually([&] { return !singbox_uid(machine.programs_of(instance)); }))
        << "sing-box outlived the disconnect";

    // A refused client is a warning, which the journal holds too.
    ran = machine.unit({kRequest, kSocket, R"({"cmd":"status"})"}, "nobody");
    EXPECT_NE(ran.out.find("access denied"), std::string::npos) << outcome(ran);
    EXPECT_TRUE(test::eventually(
        [&] {
            return machine.inside({"journalctl", "--no-pager", "-o", "cat", "-u", instance})
                       .out.find("velka-vpn-service: pipe: refused client uid 65534") !=
                   std::string::npos;
        },
        30s, 200ms))
        << machine.inside({"journalctl", "--no-pager", "-u", instance}).out;

    ran = systemctl("restart", instance);
    ASSERT_TRUE(ran.status.success()) << outcome(ran);
    EXPECT_TRUE(status_comes_to(kUser, "\"state\"", 60s)) << "no answer after the restart";
    ran = systemctl("stop", instance);
    ASSERT_TRUE(ran.status.success()) << outcome(ran);
    EXPECT_EQ(trimmed(machine.inside({"systemctl", "is-active", instance}).out), "inactive");

    ran = machine.unit({"dpkg", "--remove", "velka-vpn"});
    ASSERT_TRUE(ran.status.success()) << outcome(ran);
    ran = machine.unit({"dpkg", "--purge", "velka-vpn"});
    ASSERT_TRUE(ran.status.success()) << outcome(ran);
    for (const char* gone : {"/lib/systemd/system/velka-vpn@.service", "/var/lib/velka-vpn",
                             "/run/velka-vpn", "/usr/share/polkit-1/rules.d/velka-vpn.rules",
                             "/etc/systemd/system/velka-vpn@.service"}) {
        ran = machine.inside({"test", "!", "-e", gone, "-a", "!", "-L", gone});
        EXPECT_TRUE(ran.status.success())
            << gone << " is left: " << outcome(ran) << "\n"
            << machine.inside({"ls", "-laR", gone}).out
            << machine.inside({"journalctl", "--no-pager", "-n", "40"}).out;
    }
}

// Two users of one machine, and one service at a time. While the first user's instance serves
// their tunnel, the second user starts their own: it fails at once and stays failed (no restart
// into the first one's place), and its stop takes nothing of the first one's with it: the socket,
// the one-service lock and sing-box's uid claim in /run/velka-vpn, the tunnel, the logs. The
// second user's client is refused with the text the core reads as "in use by another user". Once
// the first instance has stopped, the second starts.
TEST_F(PackageUnderRealSystemd, AnotherUsersInstanceStaysStoppedAndTakesNothingOfTheRunningOne) {
    Machine& machine = this->machine();
    constexpr const char* kOther = "velka-tester-2";
    auto ran = machine.inside({"useradd", "--create-home", "--shell", "/bin/sh", kOther});
    ASSERT_TRUE(ran.status.success()) << outcome(ran);
    const std::string first = fmt::format("velka-vpn@{}.service", uid_);
    const std::string second = fmt::format("velka-vpn@{}.service", uid_of(kOther));

    ASSERT_NO_FATAL_FAILURE(start_own_instance(kUser));
    ran = request_as(kUser, kConnect);
    ASSERT_NE(ran.out.find("\"connected\""), std::string::npos) << outcome(ran);
    const auto singbox = singbox_uid(machine.programs_of(first));
    ASSERT_TRUE(singbox) << "no sing-box in the unit";
    // The locks the running service holds: as the one service, and on sing-box's uid. A lock file
    // that was removed would be made anew, and taken.
    const std::vector<std::string> held_locks = {std::string(kSocket) + ".lock",
                                                 "/run/velka-vpn/singbox-users/" + *singbox};
    const auto held = [&](const std::string& lock) {
        return machine.inside({"flock", "--nonblock", "--conflict-exit-code", "7", lock, "true"})
                   .status.code == 7;
    };
    for (const auto& lock : held_locks) ASSERT_TRUE(held(lock)) << lock;

    // The second user's client starts the second user's instance, which cannot run. Whatever
    // systemctl answers (a simple service's start is done once it is spawned), the unit ends
    // failed or, restarted, runs.
    (void)systemctl_as(kOther, "start", second);
    const auto property = [&](const char* name) {
        return trimmed(machine.inside({"systemctl", "show", "-P", name, second}).out);
    };
    ASSERT_TRUE(test::eventually(
        [&] {
            const auto state = property("ActiveState");
            return state == "failed" || state == "active" || property("NRestarts") != "0";
        },
        60s, 100ms))
        << property("ActiveState") << "/" << property("SubState");
    EXPECT_EQ(property("ActiveState"), "failed");
    EXPECT_EQ(property("Result"), "exit-code");
    EXPECT_EQ(property("ExecMainStatus"), "75");
    EXPECT_EQ(property("NRestarts"), "0");
    EXPECT_NE(machine.inside({"journalctl", "--no-pager", "-o", "cat", "-u", second})
                  .out.find("Error: another velka-vpn-service is running on /run/velka-vpn/"),
              std::string::npos)
        << machine.inside({"journalctl", "--no-pager", "-u", second}).out;

    // The first user's client still reaches its service, whose tunnel runs on.
    ran = request_as(kUser, R"({"cmd":"status"})");
    EXPECT_NE(ran.out.find("\"connected\""), std::string::npos) << outcome(ran);
    EXPECT_EQ(singbox_uid(machine.programs_of(first)), singbox) << "the tunnel's sing-box is gone";
    ran = machine.inside({"nft", "list", "table", "inet", "velka_vpn"});
    EXPECT_TRUE(ran.status.success()) << outcome(ran);
    for (const auto& lock : held_locks) EXPECT_TRUE(held(lock)) << lock << " is no longer held";
    // The second user is refused by it, and reads none of the first one's logs.
    ran = request_as(kOther, R"({"cmd":"status"})");
    EXPECT_EQ(trimmed(ran.out), R"({"type":"error","message":"access denied"})") << outcome(ran);
    for (const char* log : {"service.log", "singbox.log"}) {
        ran = as(kOther, {"cat", std::string("/var/lib/velka-vpn/logs/") + log});
        EXPECT_FALSE(ran.status.success()) << log << ": " << outcome(ran);
    }

    // Once the first instance has stopped, the second one starts and serves its user.
    ran = machine.inside({"systemctl", "stop", first});
    ASSERT_TRUE(ran.status.success()) << outcome(ran);
    ran = systemctl_as(kOther, "start", second);
    ASSERT_TRUE(ran.status.success()) << outcome(ran);
    EXPECT_TRUE(status_comes_to(kOther, "\"idle\"", 60s))
        << outcome(request_as(kOther, R"({"cmd":"status"})"));
    EXPECT_EQ(property("ActiveState"), "active");
}

}  // namespace
}  // namespace velka
