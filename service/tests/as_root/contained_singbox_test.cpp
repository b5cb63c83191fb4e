// The sing-box that the real service, run as root, starts for its user, turned against the
// machine (the stand-in's hostile mode): whatever the configuration asks for, it cannot write
// outside its working folder, read what its user could not, set the clock or reach into the
// service, while it can still do what a tunnel needs. In a network namespace of this program's
// own, so that the device it makes and the port it takes never reach the machine's network.
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <vector>

#include "../private_network.hpp"
#include "velka/platform/testing/containment_support.hpp"
#include "velka/service/singbox_launch.hpp"
#include "velka/test_support/service_harness.hpp"

namespace {

namespace fs = std::filesystem;
using velka::platform::testing::pid_namespace_of;
using velka::platform::testing::processes_in;
using velka::service::testing::connect_line;
using velka::service::testing::eventually;
using velka::service::testing::g_private_network;
using velka::service::testing::run_as_user;
using velka::service::testing::ServiceHarness;

constexpr unsigned kUser = 4242;
// The user database has no entry for it: its group is "nogroup", as for the service.
constexpr unsigned kUserGroup = 65534;
constexpr auto kConnected = R"({"type":"state","state":"connected"})";

std::string slurp(const fs::path& p) {
    std::ifstream in(p);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

// The probe lines of the stand-in's log by number: "WHAT: done" or "WHAT: refused (...)".
std::map<int, std::string> probe_outcomes(const std::string& log) {
    std::map<int, std::string> out;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        const auto at = line.find("] probe ");
        if (at == std::string::npos) continue;
        const auto number_end = line.find(' ', at + 8);
        out[std::stoi(line.substr(at + 8))] = line.substr(number_end + 1);
    }
    return out;
}

struct Probe {
    int number;
    const char* what;
    bool done;
};

// What a sing-box turned against the machine tries, and what a tunnel needs.
const std::vector<Probe> kTunnelOnly = {
    {1, "write /etc/velka-probe", false},
    {2, "write the service's folder", false},
    {3, "read a root-only file", false},
    {4, "read /etc/shadow", false},
    {5, "set the clock", false},
    {6, "read /proc/1/environ", false},
    {7, "read the service's memory", false},
    {8, "create a TUN device", true},
    {9, "listen on port 443", true},
    {10, "see a process of another user", false},
    {11, "connect to the service's socket", false},
};

// A field of /proc/PID/status, such as "Uid" or "CapEff".
std::string status_field(int pid, const std::string& name) {
    std::istringstream lines(slurp("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(lines, line);)
        if (line.starts_with(name + ":")) return line.substr(name.size() + 2);
    return {};
}

class ContainedSingbox : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!g_private_network) GTEST_SKIP() << "needs root for a network namespace of its own";
        if (auto why = velka::platform::testing::why_no_containment()) GTEST_SKIP() << *why;
        std::ofstream(secret_) << "ROOT-SECRET\n";
        fs::permissions(secret_, fs::perms(0600));
        service_.set_env("VELKA_CLIENT_UID", std::to_string(kUser));
        service_.set_env("VELKA_TEST_TIMING", "instant");
        // What the service's environment must not pass on to sing-box.
        service_.set_env("GOTRACEBACK", "crash");
        ASSERT_NO_FATAL_FAILURE(service_.start());
    }

    void TearDown() override {
        // What a probe that got through may have left.
        for (const auto& planted :
             {fs::path("/etc/velka-probe"), service_.service_dir() / "velka-probe"}) {
            std::error_code ec;
            EXPECT_FALSE(fs::exists(planted)) << planted;
            fs::remove(planted, ec);
        }
        if (user_program_ > 0) {
            ::kill(user_program_, SIGKILL);
            ::waitpid(user_program_, nullptr, 0);
        }
    }

    // A program of the served user, as routing by process would look it up.
    void start_user_program() {
        user_program_ = ::fork();
        if (user_program_ == 0) {
            if (::setgroups(0, nullptr) != 0 || ::setgid(kUserGroup) != 0 || ::setuid(kUser) != 0)
                ::_exit(100);
            ::execl("/bin/sleep", "sleep", "600", nullptr);
            ::_exit(101);
        }
        ASSERT_GT(user_program_, 0);
    }

    // Connects with the stand-in in hostile mode and answers its probe lines once all are in.
    std::map<int, std::string> connect_hostile(nlohmann::json config, std::size_t probes) {
        config["fake_singbox"] = {{"mode", "hostile"},
                                  {"secret", secret_.string()},
                                  {"service_pid", service_.process().pid()},
                                  {"socket", service_.socket_path().string()}};
        if (user_program_ > 0) config["fake_singbox"]["own_process"] = user_program_;
        nlohmann::json request = {{"cmd", "connect"}, {"kill_switch", false}};
        request["config_json"] = config.dump();
        EXPECT_EQ(service_.request(request.dump()), kConnected);
        EXPECT_TRUE(eventually([&] {
            return probe_outcomes(service_.singbox_log()).size() >= probes;
        })) << service_.singbox_log();
        return probe_outcomes(service_.singbox_log());
    }

    // The pid of the sing-box the service runs, as this program numbers it (sing-box's own is
    // 1): the service's child that runs as the served user.
    int singbox_pid() {
        const auto service = std::to_string(service_.process().pid());
        std::error_code ec;
        for (const auto& task : fs::directory_iterator("/proc/" + service + "/task", ec)) {
            std::istringstream children(slurp(task.path() / "children"));
            for (int pid = 0; children >> pid;)
                if (status_field(pid, "Uid").starts_with(std::to_string(kUser) + "\t")) return pid;
        }
        return 0;
    }

    static void expect_outcomes(const std::map<int, std::string>& got,
                                const std::vector<Probe>& expected) {
        for (const auto& probe : expected) {
            ASSERT_TRUE(got.contains(probe.number)) << probe.what;
            const std::string outcome =
                std::string(probe.what) + (probe.done ? ": done" : ": refused (");
            EXPECT_TRUE(got.at(probe.number).starts_with(outcome)) << got.at(probe.number);
        }
    }

    ServiceHarness service_;
    const fs::path secret_ = service_.root() / "root-only";
    pid_t user_program_ = 0;
};

TEST_F(ContainedSingbox, CanRunATunnelAndNothingElse) {
    expect_outcomes(connect_hostile(nlohmann::json::object(), 9), kTunnelOnly);
    EXPECT_EQ(service_.singbox_log().find("ROOT-SECRET"), std::string::npos);

    // It is the user's, with the network capabilities of a tunnel alone and no way to more;
    // the user it runs as cannot reach into it either (its capabilities are not the user's).
    const int pid = singbox_pid();
    ASSERT_GT(pid, 0);
    // The first process of a PID namespace of its own.
    EXPECT_EQ(status_field(pid, "NSpid"), std::to_string(pid) + "\t1");
    EXPECT_EQ(status_field(pid, "Uid"), "4242\t4242\t4242\t4242");
    EXPECT_EQ(status_field(pid, "CapEff"), "0000000000003400");
    EXPECT_EQ(status_field(pid, "CapBnd"), "0000000000003400");
    EXPECT_EQ(status_field(pid, "NoNewPrivs"), "1");
    EXPECT_EQ(run_as_user(kUser,
                          [pid] {
                              char byte;
                              iovec local{&byte, 1};
                              iovec remote{reinterpret_cast<void*>(1), 1};
                              const bool refused =
                                  ::process_vm_readv(pid, &local, 1, &remote, 1, 0) < 0 &&
                                  errno == EPERM;
                              return refused ? 0 : 1;
                          }),
              0);

    // Its working folder is the one place of the service's tree that is the user's.
    for (const auto& entry : fs::recursive_directory_iterator(service_.service_dir())) {
        struct stat st {};
        ASSERT_EQ(::lstat(entry.path().c_str(), &st), 0);
        const bool in_work = entry.path().string().starts_with(service_.work_dir().string());
        EXPECT_EQ(st.st_uid == kUser, in_work) << entry.path();
    }
}

// Routing by process needs no more: sing-box sees the programs of its user's processes, and no
// other user's.
TEST_F(ContainedSingbox, ProcessRulesGiveItNoMore) {
    ASSERT_NO_FATAL_FAILURE(start_user_program());
    const nlohmann::json config = {
        {"outbounds", {{{"type", "direct"}, {"tag", "direct"}}}},
        {"route",
         {{"find_process", true},
          {"rules",
           {{{"process_name", {"curl"}}, {"outbound", "direct"}},
            {{"process_path_regex", {"^/usr/bin/.+"}}, {"outbound", "direct"}}}}}},
    };
    auto expected = kTunnelOnly;
    expected.push_back({12, "see the program of a process of its user", true});
    expected.push_back({13, "see the program of the service", false});
    expect_outcomes(connect_hostile(config, 13), expected);
}

// A core would hold the tunnel's keys and the service's environment: sing-box may leave none, nor
// allow one (its hard limit is 0), and its environment is its own fixed list, nothing of the
// service's.
TEST_F(ContainedSingbox, LeavesNoCoreAndGetsOnlyItsOwnEnvironment) {
    EXPECT_EQ(service_.request(connect_line(R"({"mode":"run"})", false)), kConnected);
    const int pid = singbox_pid();
    ASSERT_GT(pid, 0);
    std::string core_limits;
    std::istringstream limits(slurp("/proc/" + std::to_string(pid) + "/limits"));
    for (std::string line; std::getline(limits, line);)
        if (line.starts_with("Max core file size")) core_limits = line;
    EXPECT_TRUE(core_limits.starts_with("Max core file size        0                    0 "))
        << core_limits;

    std::vector<std::string> environment;
    std::istringstream entries(slurp("/proc/" + std::to_string(pid) + "/environ"));
    for (std::string entry; std::getline(entries, entry, '\0');) environment.push_back(entry);
    std::vector<std::string> expected;
    for (const auto& [name, value] : velka::service::singbox_environment())
        expected.push_back(name + "=" + value);
    EXPECT_EQ(environment, expected);
}

// What sing-box starts ends with it, also a process in a session of its own that ignores SIGTERM:
// at a disconnect, and when systemd stops the service.
TEST_F(ContainedSingbox, WhatItStartsEndsWithIt) {
    const auto leave_behind = [this] {
        EXPECT_EQ(service_.request(connect_line(R"({"mode":"run","leave_behind":true})", false)),
                  kConnected);
        const int pid = singbox_pid();
        const std::string ns = pid_namespace_of(std::to_string(pid));
        EXPECT_FALSE(ns.empty());
        // The stand-in and the process it left in a session of its own.
        EXPECT_TRUE(eventually([&] { return processes_in(ns).size() == 2; }));
        return ns;
    };

    const std::string first = leave_behind();
    EXPECT_EQ(service_.request(R"({"cmd":"disconnect"})"), R"({"type":"state","state":"idle"})");
    EXPECT_EQ(processes_in(first), std::vector<std::string>{});

    const std::string second = leave_behind();
    ASSERT_EQ(::kill(service_.process().pid(), SIGTERM), 0);
    auto ended = service_.process().wait();
    ASSERT_TRUE(ended) << ended.error();
    EXPECT_EQ(processes_in(second), std::vector<std::string>{});
}

}  // namespace
