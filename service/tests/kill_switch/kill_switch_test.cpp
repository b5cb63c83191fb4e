// The kill switch of the real service with the real nft, in a network namespace of this program's
// own: that the block stands while a tunnel with the kill switch runs and after it dies, that it
// stays up after a failed or dropped tunnel and after any SIGKILL until the user disconnects,
// that a firewall failure is reported as one, and what a stop by SIGTERM leaves behind.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <iostream>
#include <nlohmann/json.hpp>
#include <thread>
#include <utility>

#include "../private_network.hpp"
#include "velka/common/service_texts.hpp"
#include "velka/test_support/log_time.hpp"
#include "velka/test_support/processes.hpp"
#include "velka/test_support/service_harness.hpp"

namespace {

using velka::test::children_of;
using velka::test::has_ended;
using velka::test::logged_at;

using namespace std::chrono_literals;
using velka::service::testing::connect_line;
using velka::service::testing::eventually;
using velka::service::testing::g_private_network;
using velka::service::testing::ServiceHarness;
using velka::service::testing::table_present;
using Clock = std::chrono::steady_clock;

constexpr auto kConnected = R"({"type":"state","state":"connected"})";
constexpr auto kIdle = R"({"type":"state","state":"idle"})";
const std::string kBlockedDrop =
    R"x({"type":"state","state":"error","error":"соединение разорвано (kill-switch активен)"})x";

bool contains(const std::string& haystack, const std::string& needle) {
    return haystack.find(needle) != std::string::npos;
}

class KillSwitch : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!g_private_network) GTEST_SKIP() << "needs root for a network namespace of its own";
        if (::access("/usr/sbin/nft", X_OK) != 0) GTEST_SKIP() << "nft is not installed";
        auto r =
            velka::platform::system_process_runner().run_capture({"nft", "list", "tables"}, 10s);
        if (!r || !r->status.success()) GTEST_SKIP() << "nftables does not work here";
        ASSERT_FALSE(table_present());
    }
    // A service that a test ends by killing it leaves its block standing, as it should; the next
    // test in this namespace starts without it.
    void TearDown() override {
        if (g_private_network)
            (void)velka::platform::system_process_runner().run_capture(
                {"nft", "delete", "table", "inet", "velka_vpn"}, 10s);
    }

    void start(ServiceHarness& service) {
        service.set_env("VELKA_FIREWALL", "real");
        ASSERT_NO_FATAL_FAILURE(service.start());
    }

    // The pid of the sing-box the service runs now.
    static pid_t singbox_pid(ServiceHarness& service) {
        std::vector<int> found;
        eventually([&] {
            found = children_of(service.process().pid(), "sing-box");
            return found.size() == 1;
        });
        return found.size() == 1 ? found[0] : 0;
    }

    static void kill_singbox(ServiceHarness& service) {
        const pid_t pid = singbox_pid(service);
        ASSERT_GT(pid, 0);
        ASSERT_EQ(::kill(pid, SIGKILL), 0);
    }
};

// With the kill switch the block stands while the tunnel runs, so sing-box's death needs no
// reaction; the first status after the death reads the drop. Without it there is no block.
TEST_F(KillSwitch, TheBlockStandsWhileTheTunnelRunsAndAfterItDies) {
    ServiceHarness service;
    service.set_env("VELKA_TEST_TIMING", "instant");
    ASSERT_NO_FATAL_FAILURE(start(service));
    for (const bool kill_switch : {true, false}) {
        ASSERT_EQ(service.request(connect_line(R"({"mode":"run"})", kill_switch)), kConnected);
        EXPECT_EQ(table_present(), kill_switch);
        const pid_t pid = singbox_pid(service);
        ASSERT_GT(pid, 0);
        ASSERT_EQ(::kill(pid, SIGKILL), 0);
        ASSERT_TRUE(eventually([pid] { return has_ended(pid); }));
        EXPECT_EQ(service.request(R"({"cmd":"status"})"),
                  kill_switch
                      ? kBlockedDrop
                      : R"({"type":"state","state":"error","error":"соединение разорвано"})");
        EXPECT_EQ(table_present(), kill_switch);
        EXPECT_EQ(service.request(R"({"cmd":"disconnect"})"), kIdle);
        EXPECT_FALSE(table_present());
    }
}

// A machine without a sing-box that can run is never cut off by a connect that cannot start:
// the connect says to install sing-box, and no block goes up (nor stays from before).
TEST_F(KillSwitch, WithoutSingboxTheConnectSaysSoAndNoBlockGoesUp) {
    ServiceHarness service;
    service.set_env("VELKA_TEST_TIMING", "instant");
    ASSERT_NO_FATAL_FAILURE(start(service));
    ASSERT_EQ(service.request(connect_line(R"({"mode":"run"})", true)), kConnected);
    ASSERT_TRUE(table_present());
    ASSERT_EQ(service.request(R"({"cmd":"disconnect"})"), kIdle);
    const auto program = service.singbox_dir() / "sing-box";
    const auto kept = service.singbox_dir() / "kept";
    std::filesystem::rename(program, kept);
    struct Case {
        const char* name;
        std::function<void()> arrange;
    };
    const Case cases[] = {
        {"none installed", [] {}},
        {"one that nobody may run",
         [&] {
             std::filesystem::copy_file(kept, program);
             ::chmod(program.c_str(), 0600);
         }},
    };
    const std::string missing = R"({"type":"state","state":"error","error":")" +
                                std::string(velka::common::kSingboxMissing) + "\"}";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ec;
        std::filesystem::remove(program, ec);
        c.arrange();
        EXPECT_EQ(service.request(connect_line(R"({"mode":"run"})", true)), missing);
        EXPECT_FALSE(table_present());
        EXPECT_EQ(service.request(R"({"cmd":"status"})"), missing);
    }
}

// A SIGKILL of sing-box, of the service, or of both never lifts the block; a service started
// again keeps it and says so, until the user disconnects.
TEST_F(KillSwitch, ASigkillLeavesTheMachineBlocked) {
    struct Case {
        const char* name;
        bool singbox;
        bool service;
    };
    const Case cases[] = {
        {"sing-box", true, false}, {"service", false, true}, {"both", true, true}};
    for (const auto& c : cases) {
        ServiceHarness service;
        ASSERT_NO_FATAL_FAILURE(start(service));
        ASSERT_EQ(service.request(connect_line(R"({"mode":"run"})", true)), kConnected);
        const pid_t singbox = singbox_pid(service);
        ASSERT_GT(singbox, 0);
        if (c.singbox) {
            ASSERT_EQ(::kill(singbox, SIGKILL), 0);
        }
        if (c.service) {
            ASSERT_EQ(::kill(service.process().pid(), SIGKILL), 0);
            ASSERT_TRUE(service.process().wait());
        }
        // sing-box dies with the service.
        EXPECT_TRUE(eventually([singbox] { return has_ended(singbox); })) << c.name;
        EXPECT_TRUE(table_present()) << c.name;
        if (c.service) {
            ASSERT_NO_FATAL_FAILURE(start(service));
        }
        EXPECT_TRUE(eventually([&] {
            return service.request(R"({"cmd":"status"})") == kBlockedDrop;
        })) << c.name;
        EXPECT_TRUE(table_present()) << c.name;
        EXPECT_EQ(service.request(R"({"cmd":"disconnect"})"), kIdle) << c.name;
        EXPECT_FALSE(table_present()) << c.name;
    }
}

// With the kill switch on, neither a failed reconnect nor a bad configuration lifts the block for
// good; a connect with the kill switch off, or a disconnect, does.
TEST_F(KillSwitch, AFailedOrDroppedTunnelKeepsTheBlockUntilTheUserLiftsIt) {
    ServiceHarness service;
    ASSERT_NO_FATAL_FAILURE(start(service));
    struct Step {
        const char* name;
        std::string request;
        std::string reply_start;  // the reply begins so
        std::string reply_end;    // and ends so
        bool blocked;             // the block afterwards
        bool kill_after = false;  // then sing-box is killed, which blocks
    };
    const std::string exits = connect_line(R"({"mode":"exit","stderr":["FATAL boom"]})", true);
    const std::string error = R"({"type":"state","state":"error","error":")";
    const Step steps[] = {
        {"connect", connect_line(R"({"mode":"run"})", true), kConnected, "", true, true},
        {"reconnect, sing-box fails", exits, error + "sing-box вышел (exit code: 1): ",
         R"x(FATAL boom (kill-switch активен)"})x", true},
        {"reconnect, bad configuration",
         R"({"cmd":"connect","config_json":"{","kill_switch":true})",
         error + "config: parse: ", R"x( (kill-switch активен)"})x", true},
        {"reconnect without kill switch, sing-box fails", connect_line(R"({"mode":"exit"})", false),
         error + "sing-box вышел (exit code: 1): ", R"(: "})", false},
        {"connect", connect_line(R"({"mode":"run"})", true), kConnected, "", true, true},
        {"disconnect", R"({"cmd":"disconnect"})", kIdle, "", false},
    };
    for (const auto& step : steps) {
        const auto reply = service.request(step.request);
        EXPECT_TRUE(reply.starts_with(step.reply_start) && reply.ends_with(step.reply_end))
            << step.name << ": " << reply;
        EXPECT_EQ(table_present(), step.blocked) << step.name;
        if (!step.kill_after) continue;
        ASSERT_NO_FATAL_FAILURE(kill_singbox(service));
        EXPECT_TRUE(eventually([&] {
            return service.request(R"({"cmd":"status"})") == kBlockedDrop;
        })) << step.name;
        EXPECT_TRUE(table_present()) << step.name;
    }
}

// How long a reconnect leaves the machine open after a drop: from the lift until the block
// stands again for the new tunnel, before sing-box starts (and stays when it fails).
TEST_F(KillSwitch, AReconnectLiftsTheBlockOnlyUntilTheNewTunnelIsArmed) {
    ServiceHarness service(/*fast_timing=*/false);
    ASSERT_NO_FATAL_FAILURE(start(service));
    for (const auto* script : {R"({"mode":"run"})", R"({"mode":"exit"})"}) {
        ASSERT_EQ(service.request(connect_line(R"({"mode":"run"})", true)), kConnected);
        const auto started = Clock::now();
        ASSERT_NO_FATAL_FAILURE(kill_singbox(service));
        ASSERT_TRUE(
            eventually([&] { return service.request(R"({"cmd":"status"})") == kBlockedDrop; }));
        // The client pauses before it reconnects; the 3 s between two starts have passed.
        std::this_thread::sleep_for(3s - (Clock::now() - started));

        const auto reply = service.request(connect_line(script, true));
        const auto log = service.service_log();
        const auto lifted = logged_at(log, "kill-switch: firewall block lifted");
        const auto armed = logged_at(log, "kill-switch: firewall armed");
        ASSERT_GE(lifted, 0) << log;
        ASSERT_GE(armed, lifted) << log;
        std::cout << "reconnect (" << script << "): open for " << armed - lifted
                  << " ms, from the lift until the block stood again\n";
        EXPECT_EQ(reply == kConnected, std::string(script).find("run") != std::string::npos)
            << reply;
        EXPECT_TRUE(table_present()) << reply;
        (void)service.request(R"({"cmd":"disconnect"})");
    }
}

// A local socket the test listens on, in this namespace's abstract names, and the descriptor the
// first process to connect hands over on it.
class HandedSocket {
  public:
    HandedSocket() : name_("velka-handed-" + std::to_string(::getpid())) {
        listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address = this->address();
        if (listener_ >= 0 &&
            (::bind(listener_, reinterpret_cast<sockaddr*>(&address), length()) != 0 ||
             ::listen(listener_, 1) != 0)) {
            ::close(listener_);
            listener_ = -1;
        }
    }
    ~HandedSocket() {
        if (listener_ >= 0) ::close(listener_);
        if (handed_ >= 0) ::close(handed_);
    }
    bool listening() const { return listener_ >= 0; }
    // As sing-box's configuration names it.
    std::string name() const { return "@" + name_; }

    // The descriptor handed over by the first that connects; -1 when none was.
    int take() {
        const int link = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (link < 0) return -1;
        char byte;
        iovec data{&byte, 1};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
        msghdr message{};
        message.msg_iov = &data;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        if (::recvmsg(link, &message, MSG_CMSG_CLOEXEC) == 1)
            if (const cmsghdr* rights = CMSG_FIRSTHDR(&message);
                rights && rights->cmsg_type == SCM_RIGHTS)
                std::memcpy(&handed_, CMSG_DATA(rights), sizeof handed_);
        ::close(link);
        return handed_;
    }

  private:
    sockaddr_un address() const {
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::memcpy(a.sun_path + 1, name_.data(), name_.size());
        return a;
    }
    socklen_t length() const {
        return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name_.size());
    }

    std::string name_;
    int listener_ = -1;
    int handed_ = -1;
};

// A socket that sing-box marks and hands to another process (here the test, over a local socket)
// carries sing-box's mark and user wherever it goes. While that run of sing-box goes on it leaves
// as sing-box's own traffic does; once sing-box has ended, the block that stands lets no run's
// mark out, and the socket gets nothing out.
TEST_F(KillSwitch, ASocketThatAnEndedSingboxMarkedAndHandedOnGetsNothingOut) {
    constexpr int kDatagrams = 200;
    // A link with a neighbour to send to.
    ASSERT_EQ(std::system("ip link add velka-h0 type veth peer name velka-h1 && ip link set "
                          "velka-h1 up && ip addr add 10.96.0.1/24 dev velka-h0 && ip link set "
                          "velka-h0 up"),
              0);
    HandedSocket handed;
    ASSERT_TRUE(handed.listening());
    ServiceHarness service;
    service.set_env("VELKA_TEST_TIMING", "instant");
    ASSERT_NO_FATAL_FAILURE(start(service));
    const auto script = nlohmann::json{{"mode", "hostile"}, {"hand_marked_socket", handed.name()}};
    ASSERT_EQ(service.request(connect_line(script.dump(), true)), kConnected);
    const int fd = handed.take();
    ASSERT_GE(fd, 0) << service.singbox_log();
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(9);
    ::inet_pton(AF_INET, "10.96.0.2", &to.sin_addr);
    // How many of kDatagrams the socket gets out (a block's drop fails the send).
    const auto sent = [&] {
        int out = 0;
        for (int i = 0; i < kDatagrams; ++i)
            out += ::sendto(fd, "x", 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) == 1;
        return out;
    };
    // The link is usable once a send leaves (on a loaded machine, a moment after it is up).
    ASSERT_TRUE(eventually([&] { return sent() == kDatagrams; }))
        << "the run's own socket was refused while it ran";
    const auto settled = "tunnel dropped: kill-switch engaged";
    ASSERT_NO_FATAL_FAILURE(kill_singbox(service));
    ASSERT_TRUE(eventually([&] { return contains(service.service_log(), settled); }));
    EXPECT_EQ(service.request(R"({"cmd":"status"})"), kBlockedDrop);
    const int after = sent();
    std::cout << "a socket marked by sing-box and handed on: " << after << " of " << kDatagrams
              << " datagrams left after sing-box ended, with the block standing\n";
    EXPECT_EQ(after, 0);
    EXPECT_TRUE(table_present());
    EXPECT_EQ(service.request(R"({"cmd":"disconnect"})"), kIdle);
    (void)std::system("ip link del velka-h0");
}

// Another program's table of our name, which nobody else may change or delete: it lives as long
// as that program's nft session, that is until `release`. Taking over deletes ours first, in the
// same transaction.
class ForeignTable {
  public:
    explicit ForeignTable(bool take_over = false)
        : session_(::popen("nft -i >/dev/null 2>&1", "w")) {
        if (!session_) return;
        if (take_over) std::fputs("delete table inet velka_vpn ; ", session_);
        std::fputs("add table inet velka_vpn { flags owner ; }\n", session_);
        std::fflush(session_);
    }
    ~ForeignTable() { release(); }
    void release() {
        if (session_) ::pclose(std::exchange(session_, nullptr));
    }

  private:
    FILE* session_;
};

// A block that cannot be lifted is reported as such, never as success: here nftables refuses
// while another program owns a table of our name. (One that cannot be put up is the same
// transaction refused; the manager's tests show its text.)
TEST_F(KillSwitch, AFirewallThatFailsIsReportedAsFailing) {
    ServiceHarness service;
    ASSERT_NO_FATAL_FAILURE(start(service));
    ForeignTable foreign;
    ASSERT_TRUE(eventually(table_present));
    const std::string refused =
        "nft failed: Error: Could not process rule: Operation not permitted";
    const std::string not_lifted =
        R"x({"type":"state","state":"error","error":"не удалось снять kill-switch: )x" + refused +
        R"x("})x";
    EXPECT_EQ(service.request(connect_line(R"({"mode":"run"})", true)), not_lifted);
    EXPECT_EQ(service.request(R"({"cmd":"status"})"), not_lifted);
    EXPECT_EQ(service.request(R"({"cmd":"disconnect"})"), not_lifted);
    EXPECT_EQ(service.request(connect_line(R"({"mode":"run"})", false)), not_lifted);
    EXPECT_TRUE(
        contains(service.service_log(), "kill-switch: firewall block not lifted: " + refused));

    // Once the other program is gone, the next disconnect lifts what is ours.
    foreign.release();
    EXPECT_EQ(service.request(R"({"cmd":"disconnect"})"), kIdle);
    EXPECT_FALSE(table_present());
}

// systemd's stop (SIGTERM) ends the service as the shutdown request does: sing-box is stopped,
// the block is lifted, and the service ends with code 0.
TEST_F(KillSwitch, SigtermStopsSingboxAndLiftsTheBlock) {
    for (const bool dropped : {false, true}) {
        ServiceHarness service;
        ASSERT_NO_FATAL_FAILURE(start(service));
        ASSERT_EQ(service.request(connect_line(R"({"mode":"run"})", true)), kConnected);
        if (dropped) {
            ASSERT_NO_FATAL_FAILURE(kill_singbox(service));
            ASSERT_TRUE(eventually(table_present));
        }
        ASSERT_EQ(::kill(service.process().pid(), SIGTERM), 0);
        auto status = service.process().wait();
        ASSERT_TRUE(status);
        EXPECT_EQ(*status, (velka::platform::ExitStatus{0, 0})) << dropped;
        EXPECT_FALSE(table_present()) << dropped;
        const auto log = service.service_log();
        EXPECT_TRUE(contains(log, "shutdown requested (SIGTERM)")) << dropped;
        if (!dropped) {
            EXPECT_LT(log.rfind("disconnected"), log.rfind("shutdown requested"));
        }
        EXPECT_FALSE(std::filesystem::exists(service.socket_path()));
    }
}

}  // namespace

namespace {

// The kill switch's table as nftables lists it; "" when there is none.
std::string table_listing() {
    auto r = velka::platform::system_process_runner().run_capture(
        {"nft", "list", "table", "inet", "velka_vpn"}, 10s);
    return r && r->status.success() ? r->out : "";
}

int nft(const std::string& commands) {
    auto r = velka::platform::system_process_runner().run_capture({"nft", commands}, 10s);
    return r && r->status.success() ? 0 : 1;
}

const std::string kPutBack =
    R"x({"type":"state","state":"connected","error":"правила kill-switch изменены извне и )x"
    R"x(восстановлены (kill-switch активен)"})x";

// While a tunnel with the kill switch runs, a table that something else deletes or changes is put
// back as it was at once, logged with who changed it, and named in the status; the tunnel runs on.
TEST_F(KillSwitch, ATableChangedFromOutsideIsPutBack) {
    struct Case {
        const char* name;
        std::string change;
    };
    const Case cases[] = {
        {"deleted", "delete table inet velka_vpn"},
        {"flushed with the whole ruleset", "flush ruleset"},
        {"a rule inserted", "insert rule inet velka_vpn output accept"},
        {"a rule deleted", "flush chain inet velka_vpn forward"},
        {"made dormant", "add table inet velka_vpn { flags dormant ; }"},
        {"a chain of its own added",
         "add chain inet velka_vpn x { type filter hook output "
         "priority -1 ; policy accept ; }"},
    };
    ServiceHarness service;
    ASSERT_NO_FATAL_FAILURE(start(service));
    for (const auto& c : cases) {
        ASSERT_EQ(service.request(connect_line(R"({"mode":"run"})", true)), kConnected) << c.name;
        const pid_t singbox = singbox_pid(service);
        const auto standing = table_listing();
        ASSERT_NE(standing, "");
        ASSERT_EQ(nft(c.change), 0) << c.name;
        EXPECT_TRUE(eventually([&] { return service.request(R"({"cmd":"status"})") == kPutBack; }))
            << c.name << ": " << service.request(R"({"cmd":"status"})");
        EXPECT_EQ(table_listing(), standing) << c.name;
        const auto log = service.service_log();
        EXPECT_TRUE(contains(log, "table was changed from outside by nft (pid ")) << c.name;
        EXPECT_TRUE(contains(log, "kill-switch: firewall block put back")) << c.name;
        EXPECT_FALSE(has_ended(singbox)) << c.name;
    }
    EXPECT_EQ(service.request(R"({"cmd":"disconnect"})"), kIdle);
    EXPECT_FALSE(table_present());
}

// A block that cannot be put back (another program took the table over, with nftables' owner
// flag) stops the tunnel, and the state says so: the machine is open, and nothing runs.
TEST_F(KillSwitch, ATableThatCannotBePutBackStopsTheTunnel) {
    ServiceHarness service;
    ASSERT_NO_FATAL_FAILURE(start(service));
    ASSERT_EQ(service.request(connect_line(R"({"mode":"run"})", true)), kConnected);
    const pid_t singbox = singbox_pid(service);
    ASSERT_GT(singbox, 0);
    ForeignTable foreign(/*take_over=*/true);
    const std::string stopped =
        R"x({"type":"state","state":"error","error":"kill-switch нарушен извне, туннель )x"
        R"x(остановлен (kill-switch не сработал: nft failed: Error: Could not process rule: )x"
        R"x(Operation not permitted)"})x";
    EXPECT_TRUE(eventually([&] { return service.request(R"({"cmd":"status"})") == stopped; }))
        << service.request(R"({"cmd":"status"})");
    EXPECT_TRUE(eventually([singbox] { return has_ended(singbox); }));
    EXPECT_TRUE(contains(service.service_log(), "error: kill-switch нарушен извне"));
    foreign.release();
    EXPECT_EQ(service.request(R"({"cmd":"disconnect"})"), kIdle);
    EXPECT_FALSE(table_present());
}

}  // namespace
