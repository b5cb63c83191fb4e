// The kill switch of the real service with the real nft, in a network namespace of this program's
// own: when the block goes up after sing-box dies, that it stays up after a failed or dropped
// tunnel until the user disconnects, that a firewall failure is reported as one, and what a stop
// by SIGTERM leaves behind.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <fstream>
#include <iostream>
#include <thread>
#include <utility>

#include "velka/test_support/log_time.hpp"
#include "velka/test_support/service_harness.hpp"

namespace {

using velka::test::logged_at;
using velka::test::now_of_day;

using namespace std::chrono_literals;
using velka::service::testing::connect_line;
using velka::service::testing::eventually;
using velka::service::testing::ServiceHarness;
using Clock = std::chrono::steady_clock;

// Before main and before any thread exists, so that this whole program, the services it starts
// and the nft they run live in a network namespace of their own: the firewall of the machine
// that runs the tests is never touched.
const bool g_private_network = ::geteuid() == 0 && ::unshare(CLONE_NEWNET) == 0;

constexpr auto kConnected = R"({"type":"state","state":"connected"})";
constexpr auto kIdle = R"({"type":"state","state":"idle"})";
const std::string kBlockedDrop =
    R"x({"type":"state","state":"error","error":"соединение разорвано (kill-switch активен)"})x";

bool contains(const std::string& haystack, const std::string& needle) {
    return haystack.find(needle) != std::string::npos;
}

bool table_present() {
    auto r = velka::platform::system_process_runner().run_capture(
        {"nft", "list", "table", "inet", "velka_vpn"}, 10s);
    return r && r->status.success();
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

    void start(ServiceHarness& service) {
        service.set_env("VELKA_FIREWALL", "real");
        ASSERT_NO_FATAL_FAILURE(service.start());
    }

    // The pid of the last sing-box the service started.
    static pid_t singbox_pid(const ServiceHarness& service) {
        const std::string log = service.singbox_log();
        const auto at = log.rfind("started, pid ");
        return at == std::string::npos ? 0 : std::stoi(log.substr(at + 13));
    }

    static void kill_singbox(const ServiceHarness& service) {
        const pid_t pid = singbox_pid(service);
        ASSERT_GT(pid, 0);
        ASSERT_EQ(::kill(pid, SIGKILL), 0);
    }
};

// sing-box is killed; the block goes up at once. With a watch period of 30 s only the exit watch
// can have noticed; the time it took is printed.
TEST_F(KillSwitch, TheBlockIsUpAtOnceWhenSingboxDies) {
    ServiceHarness service;
    service.set_env("VELKA_TEST_TIMING", "instant");
    ASSERT_NO_FATAL_FAILURE(start(service));
    ASSERT_EQ(service.request(connect_line(R"({"mode":"run"})", true)), kConnected);
    ASSERT_FALSE(table_present());
    const auto died = Clock::now();
    const auto died_of_day = now_of_day();
    ASSERT_NO_FATAL_FAILURE(kill_singbox(service));
    ASSERT_TRUE(eventually(table_present));
    const auto seen = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - died);
    ASSERT_TRUE(eventually([&] {
        return logged_at(service.service_log(), "kill-switch: firewall BLOCK applied") >= 0;
    }));
    const auto logged =
        logged_at(service.service_log(), "kill-switch: firewall BLOCK applied") - died_of_day;
    std::cout << "block in place " << logged << " ms after sing-box died (seen by nft "
              << seen.count() << " ms after)\n";
    EXPECT_LT(seen, 10s);
    // The drop is published once the block stands; the log line comes just before it.
    EXPECT_TRUE(eventually([&] { return service.request(R"({"cmd":"status"})") == kBlockedDrop; }));
    EXPECT_EQ(service.request(R"({"cmd":"disconnect"})"), kIdle);
    EXPECT_FALSE(table_present());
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
        {"connect", connect_line(R"({"mode":"run"})", true), kConnected, "", false, true},
        {"reconnect, sing-box fails", exits, error + "sing-box вышел (exit code: 1): ",
         R"x(FATAL boom (kill-switch активен)"})x", true},
        {"reconnect, bad configuration",
         R"({"cmd":"connect","config_json":"{","kill_switch":true})",
         error + "config: parse: ", R"x( (kill-switch активен)"})x", true},
        {"reconnect without kill switch, sing-box fails", connect_line(R"({"mode":"exit"})", false),
         error + "sing-box вышел (exit code: 1): ", R"(: "})", false},
        {"connect", connect_line(R"({"mode":"run"})", true), kConnected, "", false, true},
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

// How long a reconnect leaves the machine open after a drop: from the lift until sing-box has
// been started again, or, when it fails, until the block is back.
TEST_F(KillSwitch, AReconnectLiftsTheBlockOnlyWhileTheNewTunnelStarts) {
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
        ASSERT_GE(lifted, 0) << log;
        if (reply == kConnected) {
            const auto started = logged_at(service.singbox_log(), "=== sing-box started ===");
            std::cout << "reconnect: the block was lifted " << started - lifted
                      << " ms before the new sing-box was started\n";
            EXPECT_FALSE(table_present());
        } else {
            const auto blocked = logged_at(log, "kill-switch: firewall BLOCK applied");
            std::cout << "failed reconnect: open for " << blocked - lifted
                      << " ms until the block was back\n";
            EXPECT_TRUE(table_present()) << reply;
        }
        (void)service.request(R"({"cmd":"disconnect"})");
    }
}

// Another program's table of our name, which nobody else may change or delete: it lives as long
// as that program's nft session, that is until `release`.
class ForeignTable {
  public:
    ForeignTable() : session_(::popen("nft -i >/dev/null 2>&1", "w")) {
        if (!session_) return;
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

// A block that cannot be put up or lifted is reported as such, never as success: here nftables
// refuses both while another program owns a table of our name.
TEST_F(KillSwitch, AFirewallThatFailsIsReportedAsFailing) {
    ServiceHarness service;
    ASSERT_NO_FATAL_FAILURE(start(service));
    ASSERT_EQ(service.request(connect_line(R"({"mode":"run"})", true)), kConnected);
    ForeignTable foreign;
    ASSERT_TRUE(eventually(table_present));
    ASSERT_NO_FATAL_FAILURE(kill_singbox(service));
    const std::string refused =
        "nft failed: Error: Could not process rule: Operation not permitted";
    const std::string failed =
        R"x({"type":"state","state":"error","error":"соединение разорвано (kill-switch не сработал: )x" +
        refused + R"x()"})x";
    EXPECT_TRUE(eventually([&] { return service.request(R"({"cmd":"status"})") == failed; }))
        << service.request(R"({"cmd":"status"})");
    EXPECT_TRUE(contains(service.service_log(), "kill-switch: firewall BLOCK failed: " + refused));
    EXPECT_FALSE(contains(service.service_log(), "firewall BLOCK applied"));

    const std::string not_lifted =
        R"x({"type":"state","state":"error","error":"не удалось снять kill-switch: )x" + refused +
        R"x("})x";
    EXPECT_EQ(service.request(R"({"cmd":"disconnect"})"), not_lifted);
    EXPECT_EQ(service.request(R"({"cmd":"status"})"), not_lifted);
    EXPECT_EQ(service.request(connect_line(R"({"mode":"run"})", false)), not_lifted);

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
