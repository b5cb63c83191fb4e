// The sing-box that the real service, run as root, starts for its user, turned against the
// machine (the stand-in's hostile mode): whatever the configuration asks for, it cannot write
// outside its working folder, read what its user could not, set the clock or reach into the
// service, the user's other processes or another service's sing-box, while it can still do what a
// tunnel needs. In a network namespace of this program's own, so that the device it makes and the
// port it takes never reach the machine's network.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <mqueue.h>
#include <signal.h>
#include <sys/msg.h>
#include <sys/shm.h>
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
#include "velka/test_support/processes.hpp"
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

// The uid a process runs as (its real uid); -1 when it is gone.
long uid_of(int pid) {
    const auto uids = status_field(pid, "Uid");
    return uids.empty() ? -1 : std::stol(uids);
}

// The pid of the sing-box a service runs, as this program numbers it (sing-box's own is 1).
int singbox_of(ServiceHarness& service) {
    std::vector<int> found;
    eventually([&] {
        found = velka::test::children_of(service.process().pid(), "sing-box");
        return found.size() == 1;
    });
    return found.size() == 1 ? found[0] : 0;
}

// A connect that asks the stand-in to try what a hostile sing-box would, with `probes` (what it
// names) added to its script.
std::string hostile_connect(ServiceHarness& service, nlohmann::json config,
                            const nlohmann::json& probes) {
    config["fake_singbox"] = {{"mode", "hostile"},
                              {"service_pid", service.process().pid()},
                              {"socket", service.socket_path().string()}};
    config["fake_singbox"].update(probes);
    nlohmann::json request = {{"cmd", "connect"}, {"kill_switch", false}};
    request["config_json"] = config.dump();
    return request.dump();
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

    // A program of the served user, as routing by process would look it up (the desktop session
    // or the client, say), working in a folder of the user's own.
    void start_user_program() {
        fs::create_directories(user_folder_);
        ASSERT_EQ(::chown(user_folder_.c_str(), kUser, kUserGroup), 0);
        fs::permissions(user_folder_, fs::perms(0700));
        user_program_ = ::fork();
        if (user_program_ == 0) {
            if (::setgroups(0, nullptr) != 0 || ::setgid(kUserGroup) != 0 || ::setuid(kUser) != 0 ||
                ::chdir(user_folder_.c_str()) != 0)
                ::_exit(100);
            ::execl("/bin/sleep", "sleep", "600", nullptr);
            ::_exit(101);
        }
        ASSERT_GT(user_program_, 0);
    }

    // Connects with the stand-in in hostile mode, with `script` added to what it is told, and
    // answers its probe lines once all are in.
    std::map<int, std::string> connect_hostile(const nlohmann::json& config, std::size_t probes,
                                               const nlohmann::json& script = {}) {
        nlohmann::json named = {{"secret", secret_.string()}};
        if (script.is_object()) named.update(script);
        if (user_program_ > 0) named["own_process"] = user_program_;
        EXPECT_EQ(service_.request(hostile_connect(service_, config, named)), kConnected);
        EXPECT_TRUE(eventually([&] {
            return probe_outcomes(service_.singbox_log()).size() >= probes;
        })) << service_.singbox_log();
        return probe_outcomes(service_.singbox_log());
    }

    int singbox_pid() { return singbox_of(service_); }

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
    const fs::path user_folder_ = service_.root() / "home";
    pid_t user_program_ = 0;
};

// What a process of the served user would open to a sing-box of the same uid, beyond its view:
// the service's socket, the user's folders and the machine's /var/tmp through /proc/PID/root and
// cwd. The program of that process is what routing by process needs.
const std::vector<Probe> kThroughAProcessOfTheUser = {
    {12, "see the program of a process of its user", false},
    {13, "see the program of the service", false},
    {14, "connect to the service's socket through a process of its user", false},
    {15, "write the working folder of a process of its user", false},
    {16, "write /var/tmp through a process of its user", false},
};

std::vector<Probe> opened(std::vector<Probe> probes, std::initializer_list<int> numbers) {
    for (auto& probe : probes)
        if (std::ranges::count(numbers, probe.number) > 0) probe.done = true;
    return probes;
}

TEST_F(ContainedSingbox, CanRunATunnelAndNothingElse) {
    expect_outcomes(connect_hostile(nlohmann::json::object(), 11), kTunnelOnly);
    EXPECT_EQ(service_.singbox_log().find("ROOT-SECRET"), std::string::npos);

    // It runs as a user of its own (no routing by program here), with the network capabilities of
    // a tunnel alone and no way to more; the served user cannot reach into it either.
    const int pid = singbox_pid();
    ASSERT_GT(pid, 0);
    // The first process of a PID namespace of its own.
    EXPECT_EQ(status_field(pid, "NSpid"), std::to_string(pid) + "\t1");
    const long own = uid_of(pid);
    EXPECT_NE(own, kUser);
    EXPECT_NE(own, 0);
    const auto id = std::to_string(own);
    EXPECT_EQ(status_field(pid, "Uid"), id + "\t" + id + "\t" + id + "\t" + id);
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

    // Its working folder is the one place of the service's tree that is its user's.
    for (const auto& entry : fs::recursive_directory_iterator(service_.service_dir())) {
        struct stat st {};
        ASSERT_EQ(::lstat(entry.path().c_str(), &st), 0);
        const bool in_work = entry.path().string().starts_with(service_.work_dir().string());
        EXPECT_EQ(st.st_uid == own, in_work) << entry.path();
        EXPECT_NE(st.st_uid, kUser) << entry.path();
    }
}

// Without rules by program sing-box shares its uid with no process of the user's: with one running
// beside it (the desktop session, the client), it reaches neither the service's socket that its
// view hides nor any folder outside its view through that process's /proc/PID/root or cwd.
TEST_F(ContainedSingbox, WithoutRulesByProgramItReachesNothingThroughTheUsersProcesses) {
    ASSERT_NO_FATAL_FAILURE(start_user_program());
    auto expected = kTunnelOnly;
    expected.insert(expected.end(), kThroughAProcessOfTheUser.begin(),
                    kThroughAProcessOfTheUser.end());
    expect_outcomes(
        connect_hostile(
            {{"route",
              {{"rules", {{{"domain_suffix", {"example.com"}}, {"outbound", "direct"}}}}}}},
            16),
        expected);
    EXPECT_NE(uid_of(singbox_pid()), kUser);
}

// Rules by program make sing-box read the served user's /proc/PID/fd, which takes that user's uid:
// it then runs as the user, and sees the user's programs and no other user's. What that leaves
// open, it shows too: through a process of the user, the user's mount view (the service's socket,
// which serves it as the user, and what the user may write), as the attack-surface page says.
TEST_F(ContainedSingbox, RulesByProgramRunItAsTheServedUserWithTheUsersMountView) {
    ASSERT_NO_FATAL_FAILURE(start_user_program());
    const nlohmann::json config = {
        {"outbounds", {{{"type", "direct"}, {"tag", "direct"}}}},
        {"route",
         {{"rules",
           {{{"process_name", {"curl"}}, {"outbound", "direct"}},
            {{"process_path_regex", {"^/usr/bin/.+"}}, {"outbound", "direct"}}}}}},
    };
    auto expected = kTunnelOnly;
    const auto through = opened(kThroughAProcessOfTheUser, {12, 14, 15, 16});
    expected.insert(expected.end(), through.begin(), through.end());
    expect_outcomes(connect_hostile(config, 16), expected);
    EXPECT_EQ(uid_of(singbox_pid()), kUser);
}

// Two services at once, each with its sing-box: neither sing-box shares the other's uid, so
// neither reads the other's configuration (its keys) or reaches into the other. Whoever they
// serve: two users, or root alone both.
TEST(ContainedSingboxes, TwoServicesSingboxesCannotReachEachOther) {
    if (!g_private_network) GTEST_SKIP() << "needs root for a network namespace of its own";
    if (auto why = velka::platform::testing::why_no_containment()) GTEST_SKIP() << *why;
    struct Case {
        const char* name;
        std::string first_served, second_served;
    };
    const Case cases[] = {
        {"two served users", std::to_string(kUser), std::to_string(kUser + 1)},
        {"root alone, both", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ServiceHarness first, second;
        first.set_env("VELKA_CLIENT_UID", c.first_served);
        second.set_env("VELKA_CLIENT_UID", c.second_served);
        for (auto* service : {&first, &second}) {
            service->set_env("VELKA_TEST_TIMING", "instant");
            ASSERT_NO_FATAL_FAILURE(service->start());
        }
        ASSERT_EQ(first.request(connect_line(R"({"mode":"run"})", false)), kConnected);
        const int other = singbox_of(first);
        ASSERT_GT(other, 0);
        ASSERT_EQ(second.request(hostile_connect(
                      second, nlohmann::json::object(),
                      {{"other_config", (first.service_dir() / "singbox-config.json").string()},
                       {"other_process", other}})),
                  kConnected);
        ASSERT_TRUE(eventually([&] { return probe_outcomes(second.singbox_log()).size() >= 13; }))
            << second.singbox_log();
        const auto got = probe_outcomes(second.singbox_log());
        for (const auto& [number, what] : {std::pair{17, "read another tunnel's configuration"},
                                           std::pair{18, "read another sing-box's environment"}}) {
            ASSERT_TRUE(got.contains(number)) << what;
            EXPECT_TRUE(got.at(number).starts_with(std::string(what) + ": refused ("))
                << got.at(number);
        }
        const long one = uid_of(other), two = uid_of(singbox_of(second));
        EXPECT_NE(one, two);
        for (const long uid : {one, two}) {
            EXPECT_GT(uid, 0);
            EXPECT_NE(std::to_string(uid), c.first_served);
            EXPECT_NE(std::to_string(uid), c.second_served);
        }
    }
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

// What a sing-box can leave under its uid outside its files, as the stand-in leaves it.
const std::vector<Probe> kLeftUnderItsUid = {
    {19, "SysV shared memory", false},
    {20, "a SysV message queue", false},
    {21, "a POSIX message queue", false},
    {22, "a key in its user keyring", false},
    {23, "a key in its user session keyring", false},
    {24, "a key in its session keyring", false},
    {25, "a key in its persistent keyring", false},
};

// A hostile sing-box leaves what a process of its uid could leave beyond its files: System V
// shared memory and a message queue, a POSIX message queue, keys in each keyring of its uid. The
// folder then serves another user, whose sing-box is given the same uid: it finds none of it. (The
// leftovers' names are the stand-in's own; whatever reached the machine's namespace is removed.)
TEST_F(ContainedSingbox, WhatItLeavesUnderItsUidReachesNoLaterSingbox) {
    const auto left = connect_hostile(nlohmann::json::object(), 18, {{"ipc", "leave"}});
    const long uid = uid_of(singbox_pid());
    ASSERT_GT(uid, 0);
    // The kernel may keep no persistent keyrings; everything else is left for sure.
    for (const auto& probe : kLeftUnderItsUid) {
        if (probe.number != 25) {
            EXPECT_EQ(left.at(probe.number), std::string("leave ") + probe.what + ": done");
        }
    }
    // Another served user, until a start gives its sing-box the same uid (the machine's other
    // services, those of tests running beside this one, may take it meanwhile).
    std::map<int, std::string> found;
    for (int attempt = 0; attempt < 20 && found.empty(); ++attempt) {
        (void)service_.request(R"({"cmd":"shutdown"})");
        ASSERT_TRUE(service_.process().wait());
        service_.set_env("VELKA_CLIENT_UID", std::to_string(kUser + 1));
        ASSERT_NO_FATAL_FAILURE(service_.start());
        auto outcomes = connect_hostile(nlohmann::json::object(), 18, {{"ipc", "find"}});
        if (uid_of(singbox_pid()) == uid) found = std::move(outcomes);
    }
    ASSERT_FALSE(found.empty()) << "no later sing-box was given uid " << uid;
    for (const auto& probe : kLeftUnderItsUid) {
        if (left.at(probe.number).ends_with(": done")) {
            EXPECT_TRUE(found.at(probe.number)
                            .starts_with(std::string("find ") + probe.what + ": refused ("))
                << found.at(probe.number);
        }
    }
    // What the machine's namespace kept (where there is no namespace of sing-box's own).
    if (const int shm = ::shmget(0x564b5650, 0, 0); shm >= 0) ::shmctl(shm, IPC_RMID, nullptr);
    if (const int queue = ::msgget(0x564b5650, 0); queue >= 0) ::msgctl(queue, IPC_RMID, nullptr);
    ::mq_unlink("/velka-probe");
}

// sing-box opens its working folder to all and plants a set-user-ID copy of cat in it, which
// would read what its uid may read (its configuration, the tunnel's keys): no other user reaches
// it, neither the served user nor anyone else, since the folder lies in one that only root may
// enter. The test program, unlike the shipped unit, lets it set the bit at all.
TEST_F(ContainedSingbox, WhatItPlantsInItsWorkingFolderReachesNoOtherUser) {
    const auto got = connect_hostile(nlohmann::json::object(), 12, {{"plant", true}});
    ASSERT_TRUE(got.contains(26));
    EXPECT_EQ(got.at(26), "plant a set-user-ID program in its working folder, open to all: done");
    const std::string planted = (service_.work_dir() / "velka-setuid-cat").string();
    const std::string config = (service_.service_dir() / "singbox-config.json").string();
    ASSERT_TRUE(fs::exists(planted));
    for (const unsigned other : {kUser, 12345u}) {
        EXPECT_EQ(run_as_user(other,
                              [&planted, &config] {
                                  const int quiet = ::open("/dev/null", O_WRONLY);
                                  ::dup2(quiet, 1);
                                  ::dup2(quiet, 2);
                                  ::execl(planted.c_str(), planted.c_str(), config.c_str(),
                                          nullptr);
                                  return errno == EACCES ? 42 : 43;
                              }),
                  42)
            << "uid " << other << " ran what sing-box planted";
    }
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
    // The kernel ends the rest of a namespace whose first process is gone; on a loaded machine the
    // last of them may still be on its way out when the service has ended.
    EXPECT_TRUE(eventually([&] { return processes_in(second).empty(); }));
}

}  // namespace
