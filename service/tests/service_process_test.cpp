// The real velka-vpn-service program on a temporary socket, with the stand-in sing-box.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fuse.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <thread>

#include "velka/platform/testing/raw_socket.hpp"
#include "velka/platform/testing/stalling_folder.hpp"
#include "velka/service/run_service.hpp"
#include "velka/test_support/processes.hpp"
#include "velka/test_support/service_harness.hpp"

namespace {

using namespace std::chrono_literals;
using velka::service::testing::connect_line;
using velka::service::testing::eventually;
using velka::service::testing::read_line;
using velka::service::testing::ServiceHarness;
using Clock = std::chrono::steady_clock;

constexpr auto kIdle = R"({"type":"state","state":"idle"})";
constexpr auto kConnected = R"({"type":"state","state":"connected"})";

bool contains(const std::string& haystack, const std::string& needle) {
    return haystack.find(needle) != std::string::npos;
}

class Service : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(service_.start()); }
    ServiceHarness service_;
};

TEST_F(Service, AnswersEachRequestWhileIdle) {
    const std::pair<const char*, const char*> cases[] = {
        {R"({"cmd":"ping"})", R"({"type":"pong"})"},
        {R"({"cmd":"status"})", kIdle},
        {R"({"cmd":"stats"})", R"({"type":"stats","rx_bytes":0,"tx_bytes":0})"},
        {R"({"cmd":"disconnect"})", kIdle},
        {"",
         R"({"type":"error","message":"bad request: EOF while parsing a value at line 1 column 0"})"},
        {R"({"cmd":"ping"} x)",
         R"({"type":"error","message":"bad request: trailing characters at line 1 column 16"})"},
        {"{\"cmd\":\"ping\"}\r", R"({"type":"pong"})"},
    };
    for (const auto& [line, reply] : cases) EXPECT_EQ(service_.request(line), reply) << line;
    EXPECT_TRUE(contains(service_.service_log(), "service started"));
    // The start-up looks for a block left standing (and keeps it); only the disconnect lifts.
    const auto log = service_.service_log();
    EXPECT_LT(log.find("firewall (dry-run): nft list tables inet"),
              log.find("firewall (dry-run): nft add table inet velka_vpn ; delete table"));
}

TEST_F(Service, ServesSeveralRequestsOfOneConnectionInOrder) {
    auto fd = service_.connect_socket();
    ASSERT_TRUE(fd);
    const std::string two = "{\"cmd\":\"ping\"}\n\n{\"cmd\":\"status\"}\n";
    ASSERT_EQ(::send(fd.get(), two.data(), two.size(), 0), static_cast<ssize_t>(two.size()));
    EXPECT_EQ(read_line(fd.get()), R"({"type":"pong"})");
    EXPECT_TRUE(contains(read_line(fd.get()).value_or(""), "bad request"));
    EXPECT_EQ(read_line(fd.get()), kIdle);
    // A line that comes after the replies, with no other client about, is answered too.
    const std::string later = "{\"cmd\":\"ping\"}\n";
    ASSERT_EQ(::send(fd.get(), later.data(), later.size(), 0), static_cast<ssize_t>(later.size()));
    EXPECT_EQ(read_line(fd.get()), R"({"type":"pong"})");
}

TEST_F(Service, ConnectRunsSingboxUntilDisconnect) {
    EXPECT_EQ(
        service_.request(connect_line(R"({"mode":"run","stdout":["hello from sing-box"]})", false)),
        kConnected);
    EXPECT_EQ(service_.request(R"({"cmd":"status"})"), kConnected);
    const auto config = service_.service_dir() / "singbox-config.json";
    struct stat st {};
    ASSERT_EQ(::stat(config.c_str(), &st), 0);
    // The service's own, which only the user of a contained sing-box may read besides (the group
    // bits show that access-list entry).
    EXPECT_EQ(st.st_mode & 0737, 0600u);
    EXPECT_TRUE(
        eventually([&] { return contains(service_.singbox_log(), "hello from sing-box"); }));
    EXPECT_TRUE(contains(service_.singbox_log(), "=== sing-box started ==="));

    EXPECT_EQ(service_.request(R"({"cmd":"disconnect"})"), kIdle);
    EXPECT_EQ(service_.request(R"({"cmd":"status"})"), kIdle);
    EXPECT_FALSE(std::filesystem::exists(config));
    const auto log = service_.service_log();
    EXPECT_TRUE(contains(log, "connected"));
    EXPECT_TRUE(contains(log, "disconnected"));
}

// A configuration may ask sing-box to set the machine's clock from a server of its choosing: the
// service turns that off, says so in its log, and the tunnel still starts.
TEST_F(Service, TheTunnelNeverSetsTheClock) {
    EXPECT_EQ(service_.request(connect_line(
                  R"({"mode":"run"})", false,
                  R"(,"ntp":{"enabled":true,"server":"127.0.0.1","write_to_system":true})")),
              kConnected);
    std::ifstream in(service_.service_dir() / "singbox-config.json");
    const std::string ran((std::istreambuf_iterator<char>(in)), {});
    EXPECT_TRUE(contains(ran, R"("write_to_system":false)")) << ran;
    EXPECT_TRUE(contains(service_.service_log(),
                         "config: ntp.write_to_system: turned off: the tunnel does not set the "
                         "machine's clock\n"));
}

TEST_F(Service, FailedConnectsAnswerErrorWithTheReason) {
    const std::string lines_5_to_9 = "l5 | l6 | l7 | l8 | l9";
    struct Case {
        const char* name;
        std::string request;
        std::string reply_prefix;
    };
    const Case cases[] = {
        {"not json", R"({"cmd":"connect","config_json":"{oops","kill_switch":false})",
         R"({"type":"state","state":"error","error":"config: parse: )"},
        {"a file that cannot be read",
         connect_line(R"({"mode":"run"})", false,
                      R"(,"route":{"rule_set":[{"type":"local","path":"/nonexistent/x.json"}]})"),
         R"({"type":"state","state":"error","error":"config: path: route.rule_set[0].path: )"},
        {"sing-box ends at once",
         connect_line(
             R"({"mode":"exit","exit_code":3,"stderr":["l1","l2","l3","l4","l5","l6","l7","l8","l9"]})",
             false),
         R"({"type":"state","state":"error","error":"sing-box вышел (exit code: 3): )" +
             lines_5_to_9 + "\"}"},
        {"sing-box ends at once, silently", connect_line(R"({"mode":"exit","exit_code":0})", false),
         R"({"type":"state","state":"error","error":"sing-box вышел (exit code: 0): "})"},
    };
    for (const auto& c : cases) {
        const auto reply = service_.request(c.request);
        EXPECT_TRUE(reply.starts_with(c.reply_prefix)) << c.name << ": " << reply;
        EXPECT_EQ(service_.request(R"({"cmd":"status"})"), reply) << c.name;
        EXPECT_FALSE(std::filesystem::exists(service_.service_dir() / "singbox-config.json"));
    }
    EXPECT_TRUE(contains(service_.service_log(), "bad config (5 bytes)\n"));
    EXPECT_FALSE(contains(service_.service_log(), "{oops"));
}

TEST_F(Service, SingboxDyingMovesToErrorAndAppliesTheKillSwitchWhenAsked) {
    struct Case {
        bool kill_switch;
        const char* error;
        const char* logged;  // by the tunnel's watcher
    };
    const Case cases[] = {
        {false, "соединение разорвано", "tunnel dropped\n"},
        {true, "соединение разорвано (kill-switch активен)", "tunnel dropped: kill-switch engaged"},
    };
    for (const auto& c : cases) {
        // Dies well after the start check of the fast timing.
        ASSERT_EQ(
            service_.request(connect_line(R"({"mode":"die","delay_ms":1000})", c.kill_switch)),
            kConnected);
        const std::string expected =
            std::string(R"({"type":"state","state":"error","error":")") + c.error + "\"}";
        EXPECT_TRUE(eventually([&] { return service_.request(R"({"cmd":"status"})") == expected; }))
            << service_.request(R"({"cmd":"status"})");
        // The status follows sing-box's end at once, the watcher's line may come a moment later;
        // the next connect would leave that watcher nothing to do.
        EXPECT_TRUE(eventually([&] { return contains(service_.service_log(), c.logged); }))
            << service_.service_log();
    }
    const auto log = service_.service_log();
    // Flushed and filled in one transaction: its rules change for every packet at once.
    EXPECT_TRUE(contains(log,
                         "firewall (dry-run): nft add table inet velka_vpn ; flush table inet "
                         "velka_vpn ; add chain"));
    EXPECT_TRUE(contains(log, "kill-switch: firewall BLOCK applied"));
    EXPECT_TRUE(contains(log, "tunnel dropped: kill-switch engaged"));
    // The block stays until the next disconnect, which lifts it.
    const auto blocks_before = log.size();
    EXPECT_EQ(service_.request(R"({"cmd":"disconnect"})"), kIdle);
    EXPECT_TRUE(contains(service_.service_log().substr(blocks_before),
                         "firewall (dry-run): nft add table inet velka_vpn ; delete table "
                         "inet velka_vpn\n"));
}

// A status follows sing-box: once it has ended (killed just after the connect answered), no
// status answers "connected", however soon it is asked.
TEST(ServiceState, AStatusAfterSingboxEndedNeverAnswersConnected) {
    ServiceHarness service;
    service.set_env("VELKA_TEST_TIMING", "instant");  // no spacing; drops seen through the exit
    ASSERT_NO_FATAL_FAILURE(service.start());
    const std::string dropped =
        R"x({"type":"state","state":"error","error":"соединение разорвано (kill-switch активен)"})x";
    for (int round = 0; round < 20; ++round) {
        ASSERT_EQ(service.request(connect_line(R"({"mode":"run"})", true)), kConnected);
        std::vector<int> singbox;
        ASSERT_TRUE(eventually([&] {
            singbox = velka::test::children_of(service.process().pid(), "sing-box");
            return singbox.size() == 1;
        }));
        ASSERT_EQ(::kill(singbox[0], SIGKILL), 0);
        ASSERT_TRUE(eventually([&] { return velka::test::has_ended(singbox[0]); }));
        EXPECT_EQ(service.request(R"({"cmd":"status"})"), dropped) << "round " << round;
    }
}

// The first tunnel asked for the kill switch, the second did not: when the second drops, only
// its own watcher may act.
TEST_F(Service, AnEarlierTunnelsWatcherLeavesTheNextTunnelAlone) {
    ASSERT_EQ(service_.request(connect_line(R"({"mode":"run"})", true)), kConnected);
    ASSERT_EQ(service_.request(connect_line(R"({"mode":"die","delay_ms":800})", false)),
              kConnected);
    const std::string dropped =
        R"({"type":"state","state":"error","error":"соединение разорвано"})";
    EXPECT_TRUE(eventually([&] { return service_.request(R"({"cmd":"status"})") == dropped; }));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(service_.request(R"({"cmd":"status"})"), dropped);
    EXPECT_FALSE(contains(service_.service_log(), "kill-switch: firewall BLOCK applied"));
}

TEST_F(Service, ShutdownRepliesIdleAndEndsAfterADelay) {
    ASSERT_EQ(service_.request(connect_line(R"({"mode":"run"})", false)), kConnected);
    const auto asked = Clock::now();
    EXPECT_EQ(service_.request(R"({"cmd":"shutdown"})"), kIdle);
    auto status = service_.process().wait();
    const auto took = Clock::now() - asked;
    ASSERT_TRUE(status);
    EXPECT_EQ(status->code, 0);
    EXPECT_EQ(status->signal, 0);
    EXPECT_GE(took, 250ms);
    EXPECT_LT(took, 3s);
    const auto log = service_.service_log();
    EXPECT_LT(log.find("disconnected"), log.find("shutdown requested (OTA)"));
    EXPECT_FALSE(std::filesystem::exists(service_.socket_path()));
}

// The second copy ends with a status of its own, which the package's unit does not start again
// (another user's instance, say), and touches nothing of the running service's: neither the
// tunnel's files nor the logs, whose reader stays the served user.
TEST_F(Service, SecondCopyFailsAndTheFirstGoesOnServing) {
    ASSERT_EQ(service_.request(connect_line(R"({"mode":"run"})", false,
                                            R"(,"experimental":{"cache_file":{"enabled":true}})")),
              kConnected);
    const auto cache = service_.work_dir() / "cache.db";
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(cache); }));
    struct stat work_before {};
    ASSERT_EQ(::stat(service_.work_dir().c_str(), &work_before), 0);
    const auto logs = service_.service_dir() / "logs";
    const auto readers = [&logs] {
        char acl[4096];
        const auto n = ::getxattr(logs.c_str(), "system.posix_acl_access", acl, sizeof acl);
        return n < 0 ? std::string() : std::string(acl, static_cast<std::size_t>(n));
    };
    const auto readers_before = readers();
    const auto log_before = service_.service_log();
    // Even one that would serve somebody else.
    service_.set_env("VELKA_CLIENT_UID", "4242");
    const auto second = service_.run_second_copy();
    // The running tunnel's files are not the second copy's to clear or to hand to its user.
    EXPECT_TRUE(std::filesystem::exists(service_.service_dir() / "singbox-config.json"));
    EXPECT_TRUE(std::filesystem::exists(cache));
    struct stat work_after {};
    ASSERT_EQ(::stat(service_.work_dir().c_str(), &work_after), 0);
    EXPECT_EQ(work_after.st_uid, work_before.st_uid);
    EXPECT_EQ(readers(), readers_before);
    EXPECT_EQ(service_.service_log(), log_before);
    EXPECT_EQ(second.status.code, velka::service::kExitAnotherServiceRuns);
    EXPECT_EQ(second.err, "Error: another velka-vpn-service is running on " +
                              service_.socket_path().string() + "\n");
    EXPECT_EQ(service_.request(R"({"cmd":"ping"})"), R"({"type":"pong"})");
    // Nor is the running one's log the second copy's to write in: it was not written for the
    // second copy's user.
    const auto log = service_.service_log();
    EXPECT_NE(log.find("service started"), std::string::npos);
    EXPECT_EQ(log.find("service started"), log.rfind("service started"));
}

TEST(ServiceStart, ReplacesTheStaleSocketOfADeadService) {
    ServiceHarness service;
    {
        // A socket file nobody listens on, as a killed service leaves it.
        ASSERT_TRUE(velka::platform::raw_listen(service.socket_path(), 1));
    }
    ASSERT_NO_FATAL_FAILURE(service.start());
    EXPECT_EQ(service.request(R"({"cmd":"ping"})"), R"({"type":"pong"})");
}

// A killed service leaves the user's keys (the configuration, a half-written one) and the copies
// of the user's files behind; the next start removes them before anything else happens.
TEST(ServiceStart, AKilledServicesTunnelFilesAreRemovedAtTheNextStart) {
    ServiceHarness service;
    ASSERT_NO_FATAL_FAILURE(service.start());
    std::ofstream(service.product_dir() / "rules.json") << "[]";
    const std::string rule_set = R"(,"route":{"rule_set":[{"type":"local","tag":"t","path":")" +
                                 (service.product_dir() / "rules.json").string() + R"("}]})";
    ASSERT_EQ(service.request(connect_line(R"({"mode":"run"})", false, rule_set)), kConnected);
    ASSERT_FALSE(std::filesystem::is_empty(service.inputs_dir()));
    (void)service.process().terminate(std::chrono::milliseconds(0));  // SIGKILL
    const auto config = service.service_dir() / "singbox-config.json";
    const auto half_written = service.service_dir() / ".singbox-config.json.tmp-1f2e";
    std::ofstream(half_written) << "{\"private_key\":\"x\"}";
    ASSERT_TRUE(std::filesystem::exists(config));

    ASSERT_NO_FATAL_FAILURE(service.start());
    // Requests are served only once the leftovers are gone.
    EXPECT_EQ(service.request(R"({"cmd":"status"})"), kIdle);
    EXPECT_FALSE(std::filesystem::exists(config));
    EXPECT_FALSE(std::filesystem::exists(half_written));
    EXPECT_TRUE(std::filesystem::is_empty(service.inputs_dir()));
}

// What sing-box logs names every place the user visits: root and the served user may read the
// logs, nobody else.
TEST(ServiceStart, LogsAreReadableByRootAndTheServedUserOnly) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as other users";
    ServiceHarness service;
    ::chmod(service.root().c_str(), 0755);
    service.set_env("VELKA_CLIENT_UID", "65534");
    ASSERT_NO_FATAL_FAILURE(service.start());
    const std::string log = (service.service_dir() / "logs" / "service.log").string();
    const auto can_read = [&log](unsigned uid) {
        return velka::service::testing::run_as_user(uid, [&log] {
            const int fd = ::open(log.c_str(), O_RDONLY);
            char c;
            return fd >= 0 && ::read(fd, &c, 1) == 1 ? 0 : 1;
        });
    };
    EXPECT_EQ(can_read(65534), 0);
    EXPECT_EQ(can_read(65533), 1);
    EXPECT_TRUE(contains(service.service_log(), "service started"));
}

// The last served user's working folder never holds up the next user's start: a tree deeper than
// any removal walks at once, or one its owner keeps filling during the start, is set aside in one
// rename and removed in the background (the refilled one once its owner has stopped).
TEST(ServiceStart, TheLastUsersFolderNeverHoldsUpTheNextUsersStart) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as other users";
    namespace fs = std::filesystem;
    constexpr unsigned kLastUser = 4242;
    constexpr unsigned kNextUser = 65534;
    for (const bool refilled : {false, true}) {
        SCOPED_TRACE(refilled ? "refilled during the start" : "70 deep");
        ServiceHarness service;
        ::chmod(service.root().c_str(), 0755);
        fs::path leaf = service.work_dir();
        fs::create_directories(leaf);
        ASSERT_EQ(::chown(leaf.c_str(), kLastUser, kLastUser), 0);
        for (int i = 0; i < 70; ++i) {
            leaf /= "d";
            fs::create_directory(leaf);
            ASSERT_EQ(::chown(leaf.c_str(), kLastUser, kLastUser), 0);
        }
        pid_t filler = -1;
        if (refilled) {
            // The last user's program, at the bottom of their old folder, filling it without end.
            filler = ::fork();
            if (filler == 0) {
                if (::chdir(leaf.c_str()) != 0 ||
                    ::setresgid(kLastUser, kLastUser, kLastUser) != 0 ||
                    ::setresuid(kLastUser, kLastUser, kLastUser) != 0)
                    ::_exit(1);
                for (unsigned n = 0;; ++n) {
                    char name[16] = "f";
                    int at = 1;
                    for (unsigned v = n % 100000; at < 8; v /= 10) name[at++] = char('0' + v % 10);
                    const int fd = ::open(name, O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
                    if (fd >= 0) ::close(fd);
                }
            }
            ASSERT_GT(filler, 0);
            ASSERT_TRUE(eventually([&] { return fs::exists(leaf / "f0000000"); }));
        }

        service.set_env("VELKA_CLIENT_UID", std::to_string(kNextUser));
        ASSERT_NO_FATAL_FAILURE(service.start());
        EXPECT_EQ(service.request(R"({"cmd":"status"})"), kIdle);
        struct stat st {};
        ASSERT_EQ(::lstat(service.work_dir().c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        // The user sing-box runs as next unless it routes by program: its own.
        EXPECT_NE(st.st_uid, kLastUser);
        EXPECT_TRUE(contains(service.service_log(),
                             "sing-box: its own user is uid " + std::to_string(st.st_uid)));
        EXPECT_TRUE(fs::is_empty(service.work_dir()));

        const auto trash = service.service_dir() / "trash";
        if (refilled) {
            ::kill(filler, SIGKILL);
            ::waitpid(filler, nullptr, 0);
            // What the filler kept is taken by a later start, whenever it comes.
            (void)service.process().terminate(0ms);
            ASSERT_NO_FATAL_FAILURE(service.start());
        }
        EXPECT_TRUE(eventually([&] { return fs::is_empty(trash); }));
    }
}

TEST(ServiceStart, NeverReplacesAFileThatIsNotASocket) {
    ServiceHarness service;
    std::ofstream(service.socket_path()) << "not mine";
    const auto run = service.run_second_copy();
    EXPECT_EQ(run.status.code, 1);
    EXPECT_NE(run.err.find("is not a socket"), std::string::npos) << run.err;
    std::ifstream in(service.socket_path());
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), "not mine");
}

TEST_F(Service, BadClientsLeaveTheServiceServing) {
    // A line over the size limit is one of the limit cases of service_limits_test.cpp, where it
    // gets a line deadline that a loaded machine cannot reach first.
    const std::string ping = R"({"cmd":"ping"})";
    {  // a request cut short by the client: no reply, nothing breaks
        auto fd = service_.connect_socket();
        ASSERT_TRUE(fd);
        (void)::send(fd.get(), "{\"cmd\":\"pi", 10, 0);
    }
    {  // a client that leaves right after its request: the work is done, the reply lost
        auto fd = service_.connect_socket();
        ASSERT_TRUE(fd);
        const std::string line = connect_line(R"({"mode":"run"})", false) + "\n";
        (void)::send(fd.get(), line.data(), line.size(), 0);
    }
    {  // connect and leave without a word, as the client's probe does
        auto fd = service_.connect_socket();
        ASSERT_TRUE(fd);
    }
    EXPECT_TRUE(eventually([&] { return service_.request(R"({"cmd":"status"})") == kConnected; }));
    EXPECT_EQ(service_.request(ping), R"({"type":"pong"})");
}

TEST_F(Service, RefusesPeersThatAreNeitherRootNorTheServedUser) {
    // Let another user reach the socket file, so that only the service's own check stands.
    ::chmod(service_.root().c_str(), 0755);
    const std::string sock = service_.socket_path().string();
    const std::string expected = R"({"type":"error","message":"access denied"})";
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Only system calls from here on: this is a fork of a threaded process.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path, sock.c_str(), sock.size() + 1);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(3);
        // The service may refuse before reading: no SIGPIPE for a request it never takes.
        (void)::send(fd, "{\"cmd\":\"status\"}\n", 17, MSG_NOSIGNAL);
        char buf[256];
        size_t got = 0;
        ssize_t n;
        while (got < sizeof buf && (n = ::read(fd, buf + got, sizeof buf - got)) > 0)
            got += static_cast<size_t>(n);
        // The reply, then the end of the connection.
        const bool ok =
            got == expected.size() + 1 && std::memcmp(buf, expected.data(), expected.size()) == 0;
        ::_exit(ok ? 0 : 4);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "2: setuid, 3: connect, 4: wrong reply";
    EXPECT_TRUE(contains(service_.service_log(), "pipe: refused client uid 65534"));
    EXPECT_EQ(service_.request(R"({"cmd":"ping"})"), R"({"type":"pong"})");
}

// The threads of a process, as the system counts them.
std::size_t threads_of(int pid) {
    const auto tasks = std::filesystem::path("/proc") / std::to_string(pid) / "task";
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(tasks),
                                                  std::filesystem::directory_iterator()));
}

// The reply to what was sent on `fd`, waited for within a generous bound, so that a service that
// does not answer fails the test rather than hangs it.
std::string reply_on(int fd) {
    const timeval limit{60, 0};
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) != 0) return "<no bound>";
    return read_line(fd).value_or("<no reply>");
}

// Connects whose file work the served user hangs in a FUSE folder of theirs, its open or a read
// after the open answered, each cut short by a disconnect: the service's threads do not grow with
// them, though the killed readers stay as long as the folder holds their requests. Once it lets
// them go, they are reaped and the thread that reaped them ends.
TEST(ServiceFileWork, RepeatedHungConnectsDoNotGrowItsThreads) {
    if (::geteuid() != 0) GTEST_SKIP() << "reading as another user needs root";
    constexpr unsigned kUser = 65534;
    ServiceHarness service;
    ::chmod(service.root().c_str(), 0755);
    service.set_env("VELKA_CLIENT_UID", std::to_string(kUser));
    ASSERT_NO_FATAL_FAILURE(service.start());
    const auto stall = service.root() / "stall";
    std::filesystem::create_directories(stall);
    auto mounted = velka::platform::testing::StallingFolder::mount(stall);
    if (!mounted) GTEST_SKIP() << "no FUSE here: " << mounted.error();
    std::optional folder(std::move(*mounted));
    const int pid = service.process().pid();
    const std::string cancelled =
        R"({"type":"state","state":"error","error":"подключение отменено"})";

    std::optional<std::size_t> after_first;
    for (int round = 0; round < 6; ++round) {
        SCOPED_TRACE(round);
        const std::uint32_t held = round < 3 ? FUSE_LOOKUP : FUSE_READ;
        // A name of its own each time: the kernel asks the folder about each name once.
        const auto rules = stall / ("rules-" + std::to_string(round) + ".json");
        const std::string rule_set = R"(,"route":{"rule_set":[{"type":"local","tag":"t","path":")" +
                                     rules.string() + R"("}]})";
        auto connecting = service.connect_socket();
        ASSERT_TRUE(connecting);
        const auto line = connect_line(R"({"mode":"run"})", false, rule_set) + "\n";
        ASSERT_EQ(::send(connecting.get(), line.data(), line.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(line.size()));
        auto asked = folder->serve_until(held, {kUser, 4});
        ASSERT_TRUE(asked) << asked.error();
        auto disconnecting = service.connect_socket();
        const std::string disconnect = "{\"cmd\":\"disconnect\"}\n";
        ASSERT_EQ(::send(disconnecting.get(), disconnect.data(), disconnect.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(disconnect.size()));
        ASSERT_EQ(reply_on(disconnecting.get()), kIdle);
        ASSERT_EQ(reply_on(connecting.get()), cancelled);
        const auto threads = threads_of(pid);
        if (!after_first)
            after_first = threads;
        else
            EXPECT_LE(threads, *after_first);
    }
    // The killed readers are still held by the folder, as the kernel must keep them.
    EXPECT_EQ(velka::test::children_of(pid).size(), 6u);
    folder.reset();
    EXPECT_TRUE(eventually([&] { return velka::test::children_of(pid).empty(); }));
    EXPECT_TRUE(eventually([&] { return threads_of(pid) < *after_first; }));
    EXPECT_EQ(service.request(R"({"cmd":"status"})"), kIdle);
}

// The one test on the real delays: two starts are kept at least 3 s apart, counted from the
// start of the previous attempt even when that attempt failed. The upper bounds are in the
// attempts' own time, which a loaded machine stretches: the first is not held at all, and the
// second waits out the rest of the 3 s once, then takes about as long as the first did.
TEST(ServiceTiming, StartsAreSpacedThreeSecondsApart) {
    ServiceHarness service(/*fast_timing=*/false);
    ASSERT_NO_FATAL_FAILURE(service.start());
    const std::string bad = R"({"cmd":"connect","config_json":"not json"})";
    const auto first = Clock::now();
    ASSERT_TRUE(contains(service.request(bad), "config: parse"));
    const auto second = Clock::now();
    ASSERT_TRUE(contains(service.request(bad), "config: parse"));
    const auto done = Clock::now();
    const auto attempt = second - first;
    EXPECT_LT(attempt, 2900ms);
    EXPECT_GE(done - first, 2900ms);
    EXPECT_LT(done - first, 3s + 2 * attempt + 1s);
}

}  // namespace
