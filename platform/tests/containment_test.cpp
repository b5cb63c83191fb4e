// Contained children, started for real as root: what the child is, what it can still do, what it
// can no longer do, and that nothing of its namespace reaches the rest of the machine.
#include "velka/platform/containment.hpp"

#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <vector>

#include "velka/platform/process.hpp"
#include "velka/platform/testing/containment_support.hpp"
#include "velka/test_support/eventually.hpp"
#include "velka/test_support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using velka::platform::Capability;
using velka::platform::Containment;
using velka::platform::SpawnOptions;
using velka::platform::system_process_runner;
using velka::platform::testing::pid_namespace_of;
using velka::platform::testing::processes_in;

constexpr unsigned kUser = 4242;
constexpr unsigned kGroup = 4343;
constexpr unsigned kExtraGroup = 4444;

std::string slurp(const fs::path& p) {
    std::ifstream in(p);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Where the mounts are that /proc/self/mountinfo lists in `after` and did not in `before` (new
// ones and changed ones). Other tests of the suite mount meanwhile (network namespaces under
// /run/netns, FUSE folders), so the caller looks for the child's own places among them rather
// than for no change at all.
std::vector<fs::path> mount_points_changed(const std::string& before, const std::string& after) {
    std::vector<fs::path> points;
    std::istringstream in(after);
    for (std::string line; std::getline(in, line);) {
        if (before.find(line + "\n") != std::string::npos) continue;
        std::istringstream fields(line);
        std::string field;
        for (int i = 0; i < 5; ++i) fields >> field;  // the fifth is the mount point
        points.emplace_back(field);
    }
    return points;
}

Containment tunnel_like(const fs::path& writable) {
    Containment c;
    c.user = {kUser, kGroup, {kExtraGroup}};
    c.capabilities = {Capability::NetAdmin, Capability::NetRaw, Capability::NetBindService};
    c.writable_dir = writable;
    c.tun_device = true;
    return c;
}

SpawnOptions shell(const std::string& script, const Containment& contain) {
    SpawnOptions o;
    o.argv = {"/bin/sh", "-c", script};
    o.contain = contain;
    return o;
}

// The session of a process, by the sixth field of its stat line (after the parenthesised name).
std::string session_of(const std::string& pid) {
    const std::string stat = slurp("/proc/" + pid + "/stat");
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string state, ppid, group, session;
    fields >> state >> ppid >> group >> session;
    return session;
}

class Contained : public ::testing::Test {
  protected:
    void SetUp() override {
        if (auto why = velka::platform::testing::why_no_containment()) GTEST_SKIP() << *why;
        fs::permissions(root_, fs::perms(0755));
        // Its folder lies in one that only root may enter, as the service's does.
        fs::create_directory(gate_);
        fs::permissions(gate_, fs::perms(0700));
        for (const auto& dir : {own_, elsewhere_}) {
            fs::create_directory(dir);
            ASSERT_EQ(::chown(dir.c_str(), kUser, kGroup), 0);
            fs::permissions(dir, fs::perms(0700));
        }
    }

    // Outside /tmp: the child's /tmp is an empty folder of its own.
    velka::test::TempDir tmp_{"/var/tmp"};
    const fs::path root_ = tmp_.path;
    const fs::path gate_ = root_ / "gate";
    const fs::path own_ = gate_ / "own";
    const fs::path elsewhere_ = root_ / "elsewhere";
};

TEST_F(Contained, RunsAsTheUserWithOnlyTheNamedCapabilitiesAndNoWayBack) {
    struct Case {
        const char* what;
        std::string script;
        std::string out;
    };
    // CAP_NET_BIND_SERVICE (10), CAP_NET_ADMIN (12), CAP_NET_RAW (13); grep is a program the
    // child starts, so what it shows has outlasted a start.
    const std::string caps = "0000000000003400";
    const Case cases[] = {
        {"identity", "id -u; id -g; id -G", "4242\n4343\n4343 4444\n"},
        {"capabilities of what it starts",
         "grep -E '^(CapInh|CapPrm|CapEff|CapBnd|CapAmb|NoNewPrivs)' /proc/self/status",
         "CapInh:\t" + caps + "\nCapPrm:\t" + caps + "\nCapEff:\t" + caps + "\nCapBnd:\t" + caps +
             "\nCapAmb:\t" + caps + "\nNoNewPrivs:\t1\n"},
    };
    for (const auto& c : cases) {
        auto r = system_process_runner().run_capture(shell(c.script, tunnel_like(own_)), 30s);
        ASSERT_TRUE(r) << c.what << ": " << r.error();
        EXPECT_EQ(r->out, c.out) << c.what << ": " << r->err;
    }
}

// Everything is read-only but the one folder and a private /tmp: also places the user could
// write outside (their own folder, a sticky /var/tmp), and whatever root's files say.
TEST_F(Contained, WritesOnlyInItsFolderAndItsOwnTmp) {
    // Something of this machine's /tmp, which the child must not see.
    const velka::test::TempDir host_tmp{"/tmp"};
    const fs::path host_tmp_file = host_tmp.path / "file";
    std::ofstream(host_tmp_file) << "host";
    const auto try_write = [](const fs::path& p) {
        return "if echo x >" + p.string() +
               " 2>/dev/null; then echo written; else echo refused; fi";
    };
    const std::string mine = "velka-contain-mine-" + std::to_string(::getpid());
    struct Case {
        const char* what;
        std::string script;
        std::string out;
        bool private_run = false;
    };
    const Case cases[] = {
        {"its folder", try_write(own_ / "f") + "; cat " + (own_ / "f").string(), "written\nx\n"},
        {"another folder of the user", try_write(elsewhere_ / "f"), "refused\n"},
        {"a folder everybody may write", try_write(fs::path("/var/tmp") / mine), "refused\n"},
        {"root's folders", try_write(fs::path("/etc") / mine), "refused\n"},
        {"a private /tmp, empty at first",
         "ls -A /tmp; " + try_write(fs::path("/tmp") / mine) + "; cat /tmp/" + mine,
         "written\nx\n"},
        {"a TUN device it may open", "test -c /dev/net/tun && exec 3<>/dev/net/tun && echo opened",
         "opened\n"},
        {"the machine's /run", try_write(fs::path("/run") / mine), "refused\n"},
        {"a private /run when asked, empty at first",
         "ls -A /run; " + try_write(fs::path("/run") / mine) + "; cat /run/" + mine, "written\nx\n",
         true},
    };
    std::error_code ec;
    const bool has_tun = fs::is_directory("/dev/net", ec);
    struct stat tun_before {};
    ::stat("/dev/net/tun", &tun_before);
    const std::string mounts_before = slurp("/proc/self/mountinfo");
    for (const auto& c : cases) {
        if (std::string_view(c.what).starts_with("a TUN") && !has_tun) continue;
        auto contain = tunnel_like(own_);
        contain.private_run = c.private_run;
        auto r = system_process_runner().run_capture(shell(c.script, contain), 30s);
        ASSERT_TRUE(r) << c.what << ": " << r.error();
        EXPECT_EQ(r->out, c.out) << c.what << ": " << r->err;
    }
    // Nothing of the child's namespace is seen here: none of its places is a mount point here now.
    for (const auto& point : mount_points_changed(mounts_before, slurp("/proc/self/mountinfo")))
        for (const auto& its : {fs::path("/"), fs::path("/tmp"), fs::path("/run"),
                                fs::path("/dev/net/tun"), fs::path("/proc"), own_})
            EXPECT_NE(point, its) << "the child's mount is seen here: " << point;
    EXPECT_EQ(slurp(host_tmp_file), "host");
    for (const auto& dir : {"/tmp", "/var/tmp", "/etc", "/run"})
        EXPECT_FALSE(fs::exists(fs::path(dir) / mine));
    EXPECT_FALSE(fs::exists(elsewhere_ / "f"));
    struct stat tun_after {};
    ::stat("/dev/net/tun", &tun_after);
    EXPECT_EQ(tun_after.st_mode, tun_before.st_mode);
    EXPECT_EQ(tun_after.st_uid, tun_before.st_uid);
}

// Whatever the child makes of its own folder, a set-user-ID program in it opened to all, nobody
// else reaches: on the machine the folder lies in one that only root may enter, which the child
// sees as a passage that holds its folder alone, and in its view nothing there acts as set-user-ID
// or as a device.
TEST_F(Contained, WhatItPlantsInItsFolderReachesNobodyElse) {
    const std::string own = own_.string();
    const std::string options = "awk '$5 == \"" + own +
                                "\" {print $6}' /proc/self/mountinfo | tr , '\\n' | "
                                "grep -xE 'nosuid|nodev' | sort";
    const std::string script = "cp /bin/cat " + own + "/cat && chmod 4755 " + own +
                               "/cat && chmod 777 " + own + " && echo planted; ls -A " +
                               gate_.string() + "; stat -c %a " + gate_.string() + "; " + options;
    auto r = system_process_runner().run_capture(shell(script, tunnel_like(own_)), 30s);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->out, "planted\nown\n755\nnodev\nnosuid\n") << r->err;
    struct stat planted {};
    ASSERT_EQ(::stat((own_ / "cat").c_str(), &planted), 0);
    EXPECT_EQ(planted.st_mode & 07777, 04755u);
    const pid_t other = ::fork();
    if (other == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setgid(12345) != 0 || ::setuid(12345) != 0)
            ::_exit(100);
        ::_exit(::access((own_ / "cat").c_str(), X_OK) != 0 && errno == EACCES ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(other, &status, 0), other);
    EXPECT_EQ(WEXITSTATUS(status), 0) << "another user reached the planted program";
}

// Its own pid is 1 and /proc shows it no process of root's or of another user; a hidden folder
// is empty; it leaves no core, and cannot allow one; its System V objects and POSIX queues, and its
// session keyring, are its own and not the service's.
TEST_F(Contained, SeesNothingButItsOwn) {
    const fs::path hidden = root_ / "hidden";
    fs::create_directory(hidden);
    std::ofstream(hidden / "service.sock") << "";
    struct Case {
        const char* what;
        std::string script;
        std::string out;
    };
    const Case cases[] = {
        {"the first process of its PID namespace", "echo $$", "1\n"},
        {"the owners of the processes it sees",
         "for p in /proc/[0-9]*; do stat -c %u $p; done | sort -u", "4242\n"},
        {"a hidden folder",
         "ls -A " + hidden.string() + "; touch " + hidden.string() +
             "/x 2>/dev/null && echo written || echo refused",
         "refused\n"},
        {"its core limits",
         "ulimit -c; ulimit -H -c; (ulimit -c 1) 2>/dev/null && echo raised || echo refused",
         "0\n0\nrefused\n"},
        {"an IPC namespace of its own",
         "readlink /proc/self/ns/ipc | grep -qxF '" +
             fs::read_symlink("/proc/self/ns/ipc").string() + "' && echo shared || echo own",
         "own\n"},
        {"the owners of its session keyrings", "awk '$9 ~ /^_ses/ {print $6}' /proc/keys | sort -u",
         "4242\n"},
    };
    auto contain = tunnel_like(own_);
    contain.hidden_dirs = {hidden};
    for (const auto& c : cases) {
        auto r = system_process_runner().run_capture(shell(c.script, contain), 30s);
        ASSERT_TRUE(r) << c.what << ": " << r.error();
        EXPECT_EQ(r->out, c.out) << c.what << ": " << r->err;
    }
    EXPECT_TRUE(fs::exists(hidden / "service.sock"));
}

// Whatever it starts, in a session of its own and deaf to SIGTERM, ends with its stop, and the
// stop returns only once all of it has ended. It ignores SIGTERM itself (the first process of a
// PID namespace does without a handler), so the stop ends it with SIGKILL after its grace.
TEST_F(Contained, WhatItStartsEndsWithItsStop) {
    auto o = shell("setsid sh -c 'trap \"\" TERM HUP; exec sleep 600' & wait", tunnel_like(own_));
    o.pipe_stdout = false;
    o.pipe_stderr = false;
    auto child = system_process_runner().spawn(o);
    ASSERT_TRUE(child) << child.error();
    const std::string first = std::to_string((*child)->pid());
    const std::string ns = pid_namespace_of(first);
    ASSERT_FALSE(ns.empty());
    EXPECT_NE(ns, pid_namespace_of("self"));
    std::string left;
    ASSERT_TRUE(velka::test::eventually([&] {
        for (const auto& pid : processes_in(ns))
            if (pid != first && session_of(pid) == pid) left = pid;
        return !left.empty();
    })) << "no process in a session of its own";

    auto status = (*child)->terminate(200ms);
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(status->signal, SIGKILL);
    EXPECT_EQ(processes_in(ns), std::vector<std::string>{});
}

// A containment that cannot be had in full starts nothing.
TEST_F(Contained, AStartThatCannotBeContainedIsRefused) {
    struct Case {
        const char* what;
        SpawnOptions options;
        std::string error;
    };
    Containment as_root = tunnel_like(own_);
    as_root.user.uid = 0;
    Containment missing = tunnel_like(gate_ / "missing");
    SpawnOptions relative = shell("true", tunnel_like(own_));
    relative.argv[0] = "sh";
    SpawnOptions in_tmp = shell("true", tunnel_like(own_));
    in_tmp.argv.push_back("/tmp/config.json");
    Containment private_run = tunnel_like(own_);
    private_run.private_run = true;
    SpawnOptions in_run = shell("true", private_run);
    in_run.argv.push_back("/run/config.json");
    Containment hiding = tunnel_like(own_);
    hiding.hidden_dirs = {root_};
    SpawnOptions in_passage = shell("true", tunnel_like(own_));
    in_passage.argv.push_back((gate_ / "config.json").string());
    const Case cases[] = {
        {"as root", shell("true", as_root), "containment: the child must not run as root"},
        {"a program looked up in PATH", relative,
         "containment: the program must be named by an absolute path"},
        {"a file in /tmp", in_tmp,
         "containment: /tmp/config.json lies in /tmp, which the child sees as an empty folder"},
        {"a file in a private /run", in_run,
         "containment: /run/config.json lies in /run, which the child sees as an empty folder"},
        {"a writable folder in a hidden one", shell("true", hiding),
         "containment: " + own_.string() + " lies in " + root_.string() +
             ", which the child sees as an empty folder"},
        {"a writable folder that is not there", shell("true", missing),
         "containment: cannot keep " + (gate_ / "missing").string() +
             " writable: No such file or directory (os error 2)"},
        {"a writable folder in one that others may enter", shell("true", tunnel_like(elsewhere_)),
         "containment: " + root_.string() +
             ", the folder of its writable folder, must be a folder that only root may enter"},
        {"a file beside its writable folder", in_passage,
         "containment: " + (gate_ / "config.json").string() + " lies in " + gate_.string() +
             ", which the child sees holding " + own_.string() + " alone"},
    };
    for (const auto& c : cases) {
        auto r = system_process_runner().spawn(c.options);
        ASSERT_FALSE(r) << c.what;
        EXPECT_EQ(r.error(), c.error) << c.what;
    }
}

TEST(Containment, OnlyRootCanContainAChild) {
    if (::geteuid() == 0) GTEST_SKIP() << "root can";
    SpawnOptions o;
    o.argv = {"/bin/true"};
    Containment as_user;
    as_user.user = {kUser, kGroup, {}};
    o.contain = as_user;
    auto r = system_process_runner().spawn(o);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "containment: only root can contain a child");
}

}  // namespace
