// The kill switch, proven by packets: the real service with the real firewall in the client's
// namespace of a rig (tests/support/tunnel_rig.hpp), a real WireGuard tunnel through the stand-in
// sing-box to a server, and a steady stream of TCP, UDP, DNS and ICMP from the client, counted
// where it arrives: outside the tunnel or through it. With the kill switch on, nothing may arrive
// outside the tunnel while it runs, after sing-box is killed, or after the service is killed.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "velka/service/singbox_config.hpp"
#include "velka/test_support/log_time.hpp"
#include "velka/test_support/processes.hpp"
#include "velka/test_support/service_harness.hpp"
#include "velka/test_support/tunnel_rig.hpp"

namespace {

using namespace std::chrono_literals;
using velka::service::testing::eventually;
using velka::service::testing::ServiceHarness;
using velka::test::Arrivals;
using velka::test::TunnelRig;

constexpr auto kConnected = R"({"type":"state","state":"connected"})";
constexpr auto kIdle = R"({"type":"state","state":"idle"})";
constexpr auto kStatus = R"({"cmd":"status"})";
const std::string kDropped = R"({"type":"state","state":"error","error":"соединение разорвано"})";
const std::string kBlockedDrop =
    R"x({"type":"state","state":"error","error":"соединение разорвано (kill-switch активен)"})x";
const std::string kBroken =
    R"x({"type":"state","state":"error","error":"kill-switch нарушен извне, туннель )x"
    R"x(остановлен (kill-switch активен)"})x";
const std::string kPutBack =
    R"x({"type":"state","state":"connected","error":"правила kill-switch изменены извне и )x"
    R"x(восстановлены (kill-switch активен)"})x";
constexpr auto kLink = "VelkaVPN";
// Rounds of the stream sent after a death has shown (its link gone) before the count is read.
constexpr std::uint64_t kRoundsAfterDeath = 20;

std::size_t occurrences(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

// A listing of the kill switch's table without its exemption of sing-box's run, as it stands once
// no sing-box runs.
std::string without_the_run(const std::string& listing) {
    std::string out;
    std::istringstream lines(listing);
    for (std::string line; std::getline(lines, line);)
        if (line.find("meta mark") == std::string::npos) out += line + "\n";
    return out;
}

// One nft of the client's namespace, in which each line written is a transaction of its own, as a
// program that changes the firewall again and again would run: each `run` returns once nft has
// done its lines, with how many of its additions changed something (nft echoes those, and no
// deletion).
class NftSession {
  public:
    explicit NftSession(std::vector<std::string> in_client) {
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            ::dup2(out[1], 2);
            in_client.insert(in_client.end(), {"nft", "-e", "-i"});
            std::vector<char*> argv;
            for (auto& word : in_client) argv.push_back(word.data());
            argv.push_back(nullptr);
            ::execvp(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        to_ = in[1];
        from_ = out[0];
    }
    ~NftSession() {
        if (to_ >= 0) ::close(to_);
        if (from_ >= 0) ::close(from_);
        if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    }

    // Writes `lines`, and waits (30 s at most) until nft has done them: it answers a listing of a
    // table that is not there, written after them, with a complaint naming it. The transactions
    // that changed something; none when nft did not answer.
    std::optional<std::size_t> run(const std::string& lines) {
        const std::string marker = fmt::format("velka_vpn_done_{}", ++runs_);
        const auto text = lines + fmt::format("list table inet {}\n", marker);
        if (to_ < 0 || ::write(to_, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
            return std::nullopt;
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (said_.find(marker) == std::string::npos) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd ready{from_, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) <= 0)
                return std::nullopt;
            char buffer[4096];
            const ssize_t n = ::read(from_, buffer, sizeof buffer);
            if (n <= 0) return std::nullopt;
            said_.append(buffer, static_cast<std::size_t>(n));
        }
        return occurrences(std::exchange(said_, {}), "# new generation ");
    }

  private:
    pid_t pid_ = -1;
    int to_ = -1;
    int from_ = -1;
    int runs_ = 0;
    std::string said_;
};

std::map<std::string, std::uint64_t> minus(std::map<std::string, std::uint64_t> later,
                                           const std::map<std::string, std::uint64_t>& earlier) {
    for (auto& [kind, count] : later) count -= earlier.contains(kind) ? earlier.at(kind) : 0;
    return later;
}

class LeakTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (auto why = TunnelRig::unavailable()) GTEST_SKIP() << *why;
        auto rig = TunnelRig::make();
        ASSERT_TRUE(rig) << rig.error();
        rig_ = std::move(*rig);
        service_.set_launcher(rig_->in_client());
        service_.set_env("VELKA_FIREWALL", "real");
        // No spacing between starts, a short start check; deaths are seen through the exit watch.
        service_.set_env("VELKA_TEST_TIMING", "instant");
        // wireguard-go keeps its control socket in /run, which the contained stand-in may not
        // write: it gets one of its own.
        service_.set_env("VELKA_TEST_SINGBOX_RUN", "private");
        ASSERT_NO_FATAL_FAILURE(service_.start());
    }

    // A connect, with the stream held meanwhile: a connect lifts the block for a moment (the
    // reconnect's lift, by design), and what it lets out is not what these tests count.
    std::string connect(bool kill_switch) {
        rig_->hold_stream();
        auto reply = service_.request(nlohmann::json{
            {"cmd", "connect"},
            {"config_json", rig_->client_config()},
            {"server_code", nullptr},
            {"kill_switch", kill_switch}}.dump());
        rig_->start_stream();
        return reply;
    }

    // Waits until every kind of the stream arrives through the tunnel.
    bool flowing_through_tunnel() {
        const auto before = rig_->arrivals().tunnel;
        return eventually([&] {
            for (const auto& [kind, count] : minus(rig_->arrivals().tunnel, before))
                if (count == 0) return false;
            return true;
        });
    }

    // The sing-box the service runs now.
    int singbox_pid() {
        std::vector<int> found;
        eventually([&] {
            found = velka::test::children_of(service_.process().pid(), "sing-box");
            return found.size() == 1;
        });
        return found.size() == 1 ? found[0] : 0;
    }

    // What arrived outside the tunnel since `before`, once the tunnel's link is gone and the
    // stream has sent some more rounds.
    std::map<std::string, std::uint64_t> outside_after_death(const Arrivals& before) {
        EXPECT_TRUE(eventually([&] { return !rig_->client_has_link(kLink); }))
            << "the tunnel's link outlived sing-box";
        EXPECT_TRUE(rig_->stream_rounds(kRoundsAfterDeath));
        return minus(rig_->arrivals().outside, before.outside);
    }

    // The mark of the run of sing-box that goes on, as the service's log names it; 0 when none.
    std::uint32_t run_mark() const {
        const std::string said = "sing-box's run marked ";
        const auto log = service_.service_log();
        const auto at = log.rfind(said);
        if (at == std::string::npos) return 0;
        return static_cast<std::uint32_t>(
            std::stoul(log.substr(at + said.size(), 10), nullptr, 16));
    }

    // What nft says in the client's namespace, or nothing when it fails.
    std::optional<std::string> nft(std::vector<std::string> words) const {
        auto command = rig_->in_client();
        command.push_back("nft");
        command.insert(command.end(), words.begin(), words.end());
        auto ran = velka::platform::system_process_runner().run_capture(command, 30s);
        if (!ran || !ran->status.success()) return std::nullopt;
        return ran->out;
    }

    // The changes of the kill switch's table the service has told of in its log.
    std::size_t changes_heard() const {
        const auto log = service_.service_log();
        std::size_t count = 0;
        for (auto at = log.find("kill-switch: the firewall's table was "); at != std::string::npos;
             at = log.find("kill-switch: the firewall's table was ", at + 1)) {
            const auto said = log.substr(at + 38, 40);
            if (said.starts_with("changed ") && std::isdigit(static_cast<unsigned char>(said[8])))
                count += std::stoul(said.substr(8));
            else
                ++count;
        }
        return count;
    }

    // The end of sing-box's log, for a tunnel that did not come up.
    std::string singbox_log_tail() const {
        const auto log = service_.singbox_log();
        return log.substr(log.size() - std::min<std::size_t>(log.size(), 2000));
    }

    std::unique_ptr<TunnelRig> rig_;
    ServiceHarness service_;
};

// While connected with the kill switch the stream goes through the tunnel and nothing outside
// it; the link still keeps itself alive; a disconnect lets traffic out directly again.
TEST_F(LeakTest, WhileConnectedOnlyTheTunnelAndTheLinksUpkeepLeave) {
    ASSERT_EQ(connect(true), kConnected);
    ASSERT_TRUE(flowing_through_tunnel()) << singbox_log_tail();
    // The tunnel is the contained sing-box's: it does not run as root.
    std::ifstream status("/proc/" + std::to_string(singbox_pid()) + "/status");
    std::string line;
    while (std::getline(status, line) && !line.starts_with("Uid:")) {
    }
    EXPECT_TRUE(line.starts_with("Uid:") && !line.starts_with("Uid:\t0\t")) << line;
    const auto before = rig_->arrivals();
    ASSERT_TRUE(rig_->stream_rounds(200));
    const auto after = rig_->arrivals();
    const auto outside = minus(after.outside, before.outside);
    const auto through = minus(after.tunnel, before.tunnel);
    std::cout << "connected, 200 rounds: outside the tunnel " << Arrivals::describe(outside)
              << "; through it " << Arrivals::describe(through) << "\n";
    EXPECT_EQ(Arrivals::total(outside), 0u) << Arrivals::describe(outside);
    for (const auto& [kind, count] : through) EXPECT_GT(count, 0u) << kind;

    rig_->send_link_upkeep();
    EXPECT_TRUE(eventually([&] {
        const auto now = rig_->arrivals();
        return now.dhcp > after.dhcp && now.solicitations > after.solicitations;
    })) << "a DHCP request or a neighbour solicitation did not arrive";
    const auto upkeep = rig_->arrivals();
    std::cout << "link upkeep while blocked: DHCP requests " << upkeep.dhcp - after.dhcp
              << ", neighbour solicitations " << upkeep.solicitations - after.solicitations
              << " arrived\n";

    ASSERT_EQ(service_.request(R"({"cmd":"disconnect"})"), kIdle);
    EXPECT_TRUE(eventually([&] {
        return rig_->arrivals().total_outside() > after.total_outside();
    })) << "after a disconnect the stream did not leave directly";
}

// sing-box runs as a user of its own here, and the block lets out only its sockets' marked
// packets: another program's packets stay blocked though they carry the mark of sing-box's run,
// here from a
// table that marks every packet, with the stream's host routed outside the tunnel, as a hostile
// sing-box could arrange. The stream (root's) arrives nowhere outside while the status says
// connected, and the tunnel, marked the same, still runs.
TEST_F(LeakTest, AnotherUsersMarkedPacketsStayBlocked) {
    ASSERT_EQ(connect(true), kConnected);
    ASSERT_TRUE(flowing_through_tunnel()) << singbox_log_tail();
    auto marked = rig_->mark_everything_and_route_outside(run_mark());
    ASSERT_TRUE(marked) << marked.error();
    const auto before = rig_->arrivals();
    ASSERT_TRUE(rig_->stream_rounds(200));
    const auto outside = minus(rig_->arrivals().outside, before.outside);
    std::cout << "every packet marked as sing-box's, the stream routed outside, 200 rounds: "
              << "outside the tunnel " << Arrivals::describe(outside) << "\n";
    EXPECT_EQ(Arrivals::total(outside), 0u) << Arrivals::describe(outside);
    EXPECT_EQ(service_.request(kStatus), kConnected);
    EXPECT_TRUE(rig_->client_has_link(kLink));
}

// 100 deaths of sing-box by SIGKILL: after each, its link is gone, the status reads the drop at
// once, and not one packet arrives outside the tunnel.
TEST_F(LeakTest, SingboxKillsLeakNothing) {
    constexpr int kKills = 100;
    std::map<std::string, std::uint64_t> leaked, carried;
    for (int kill = 0; kill < kKills; ++kill) {
        ASSERT_EQ(connect(true), kConnected) << "kill " << kill;
        ASSERT_TRUE(flowing_through_tunnel()) << "kill " << kill << "\n" << singbox_log_tail();
        const int pid = singbox_pid();
        ASSERT_GT(pid, 0) << "kill " << kill;
        const auto before = rig_->arrivals();
        ASSERT_EQ(::kill(pid, SIGKILL), 0);
        ASSERT_TRUE(eventually([pid] { return velka::test::has_ended(pid); }));
        EXPECT_EQ(service_.request(kStatus), kBlockedDrop) << "kill " << kill;
        const auto outside = outside_after_death(before);
        EXPECT_EQ(Arrivals::total(outside), 0u)
            << "kill " << kill << ": " << Arrivals::describe(outside);
        for (const auto& [kind, count] : outside) leaked[kind] += count;
        for (const auto& [kind, count] : before.tunnel) carried[kind] = count;
    }
    std::cout << kKills << " sing-box kills: outside the tunnel after them "
              << Arrivals::describe(leaked) << "; through it before them "
              << Arrivals::describe(carried) << "\n";
}

// 20 deaths of the service by SIGKILL (sing-box dies with it): nothing arrives outside the
// tunnel, neither while no service runs nor once it has started again, which keeps the block
// and says so.
TEST_F(LeakTest, ServiceKillsLeakNothing) {
    constexpr int kKills = 20;
    std::map<std::string, std::uint64_t> leaked;
    for (int kill = 0; kill < kKills; ++kill) {
        ASSERT_EQ(connect(true), kConnected) << "kill " << kill;
        ASSERT_TRUE(flowing_through_tunnel()) << "kill " << kill << "\n" << singbox_log_tail();
        const int singbox = singbox_pid();
        ASSERT_GT(singbox, 0);
        const auto before = rig_->arrivals();
        ASSERT_EQ(::kill(service_.process().pid(), SIGKILL), 0);
        ASSERT_TRUE(service_.process().wait());
        ASSERT_TRUE(eventually([singbox] { return velka::test::has_ended(singbox); }));
        auto outside = outside_after_death(before);
        EXPECT_EQ(Arrivals::total(outside), 0u)
            << "kill " << kill << ", no service: " << Arrivals::describe(outside);
        ASSERT_NO_FATAL_FAILURE(service_.start());
        EXPECT_EQ(service_.request(kStatus), kBlockedDrop) << "kill " << kill;
        EXPECT_TRUE(rig_->stream_rounds(kRoundsAfterDeath));
        outside = minus(rig_->arrivals().outside, before.outside);
        EXPECT_EQ(Arrivals::total(outside), 0u)
            << "kill " << kill << ": " << Arrivals::describe(outside);
        for (const auto& [kind, count] : outside) leaked[kind] += count;
    }
    std::cout << kKills << " service kills and starts: outside the tunnel after them "
              << Arrivals::describe(leaked) << "\n";
}

// The kill switch's table deleted from outside while connected, as anything with CAP_NET_ADMIN
// (sing-box too) can: the service puts it back, and the table put back holds as the first did:
// after sing-box is then killed, nothing arrives outside the tunnel, counted from before the
// deletion. Until the repair only the tunnel's routes keep the stream in it.
TEST_F(LeakTest, ATableDeletedFromOutsideIsPutBackAndHolds) {
    constexpr int kDeletions = 10;
    std::map<std::string, std::uint64_t> leaked;
    long long slowest = 0;
    for (int deletion = 0; deletion < kDeletions; ++deletion) {
        ASSERT_EQ(connect(true), kConnected) << "deletion " << deletion;
        ASSERT_TRUE(flowing_through_tunnel()) << "deletion " << deletion << "\n"
                                              << singbox_log_tail();
        const int pid = singbox_pid();
        ASSERT_GT(pid, 0);
        const auto before = rig_->arrivals();
        auto remove = rig_->in_client();
        remove.insert(remove.end(), {"nft", "delete", "table", "inet", "velka_vpn"});
        const auto deleted_at = velka::test::now_of_day();
        auto removed = velka::platform::system_process_runner().run_capture(remove, 30s);
        ASSERT_TRUE(removed && removed->status.success()) << "deletion " << deletion;
        ASSERT_TRUE(eventually([&] { return service_.request(kStatus) == kPutBack; }))
            << "deletion " << deletion << ": " << service_.request(kStatus);
        const auto log = service_.service_log();
        const auto put_back = velka::test::logged_at(log, "firewall block put back");
        slowest = std::max(slowest, put_back - deleted_at);
        ASSERT_EQ(::kill(pid, SIGKILL), 0);
        ASSERT_TRUE(eventually([pid] { return velka::test::has_ended(pid); }));
        EXPECT_EQ(service_.request(kStatus), kBlockedDrop) << "deletion " << deletion;
        const auto outside = outside_after_death(before);
        EXPECT_EQ(Arrivals::total(outside), 0u)
            << "deletion " << deletion << ": " << Arrivals::describe(outside);
        for (const auto& [kind, count] : outside) leaked[kind] += count;
    }
    std::cout << kDeletions << " deletions of the table, each put back, then sing-box killed: "
              << "outside the tunnel " << Arrivals::describe(leaked)
              << "; the table stood again at most " << slowest
              << " ms after the deleting nft was started\n";
}

// The table deleted again 30 ms after each repair, as a hostile sing-box did: repairing after
// every deletion kept the status `connected` while traffic could leave in each moment between a
// deletion and its repair. A deletion soon after a repair stops the tunnel instead, with the
// block standing, and the status says so; nothing arrives outside the tunnel, counted from
// before the first deletion, and the block stands as put up.
TEST_F(LeakTest, ATableDeletedAgainSoonAfterItsRepairStopsTheTunnel) {
    constexpr int kMostDeletions = 25;
    const auto repairs = [&] {
        return occurrences(service_.service_log(), "firewall block put back");
    };
    ASSERT_EQ(connect(true), kConnected);
    ASSERT_TRUE(flowing_through_tunnel()) << singbox_log_tail();
    const int pid = singbox_pid();
    ASSERT_GT(pid, 0);
    const auto standing = nft({"list", "table", "inet", "velka_vpn"});
    ASSERT_TRUE(standing);
    const auto before = rig_->arrivals();
    int deletions = 0;
    std::string status;
    while (deletions < kMostDeletions) {
        const auto repaired = repairs();
        ASSERT_TRUE(nft({"delete", "table", "inet", "velka_vpn"})) << "deletion " << deletions;
        ++deletions;
        // Deleting again only once the service has answered this one: after a stop, nothing
        // would put the table back.
        ASSERT_TRUE(eventually([&] {
            status = service_.request(kStatus);
            return status == kBroken || (repairs() > repaired && status == kPutBack);
        })) << "deletion "
            << deletions << ": " << status;
        if (status == kBroken) break;
        std::this_thread::sleep_for(30ms);  // the hostile sing-box's pause after each repair
    }
    std::cout << "the table deleted " << deletions << " times, each 30 ms after its repair, "
              << "until the tunnel stopped\n";
    EXPECT_EQ(status, kBroken);
    EXPECT_EQ(deletions, 2) << "the first deletion is repaired, the next one soon after stops";
    EXPECT_TRUE(eventually([pid] { return velka::test::has_ended(pid); }));
    EXPECT_EQ(nft({"list", "table", "inet", "velka_vpn"}), without_the_run(*standing))
        << "the block does not stand as put up after the stop, without sing-box's run";
    const auto outside = outside_after_death(before);
    std::cout << "outside the tunnel from the first deletion on: " << Arrivals::describe(outside)
              << "\n";
    EXPECT_EQ(Arrivals::total(outside), 0u) << Arrivals::describe(outside);
    EXPECT_EQ(service_.request(R"({"cmd":"disconnect"})"), kIdle);
}

// Debian's own nftables.service runs `flush ruleset` when it reloads, which deletes the kill
// switch's table with every other while the tunnel runs. The service hears of it as it is made and
// puts the block back at once: a program bound to the uplink, sending as fast as it can, gets out
// only what it sends until then, and the stream (in the tunnel by its routes) nothing. Printed
// per flush: the flood's datagrams that arrived outside the tunnel out of those it sent, and as
// time at the flood's pace; and when the whole block stood again (from the start of the nft
// program that flushed, so an upper bound).
TEST_F(LeakTest, AFlushedRulesetLetsOutOnlyWhatIsSentUntilTheRepair) {
    constexpr int kFlushes = 5;
    // The most the flood may get out at the median flush: what it sends in this long, at its
    // pace against the block (faster than its pace while it gets out). Generous for a loaded
    // machine, where the repair waits for a processor now and then (hence the median); a look and
    // libnftables' whole block before any seal took several times as long there.
    constexpr double kBoundMs = 30;
    std::uint64_t most_out = 0;
    std::vector<double> out_ms;
    for (int flush = 0; flush < kFlushes; ++flush) {
        ASSERT_EQ(connect(true), kConnected) << "flush " << flush;
        ASSERT_TRUE(flowing_through_tunnel()) << "flush " << flush << "\n" << singbox_log_tail();
        const auto before = rig_->arrivals();
        rig_->start_flood();
        // Its pace, against the block.
        ASSERT_TRUE(eventually([&] { return rig_->flood_sent() > 1000; }));
        const auto paced_from = rig_->flood_sent();
        const auto paced_since = std::chrono::steady_clock::now();
        ASSERT_TRUE(eventually([&] { return rig_->flood_sent() > paced_from + 100'000; }));
        const double per_ms = static_cast<double>(rig_->flood_sent() - paced_from) /
                              std::chrono::duration<double, std::milli>(
                                  std::chrono::steady_clock::now() - paced_since)
                                  .count();
        const auto flushed_at = velka::test::now_of_day();
        ASSERT_TRUE(nft({"flush", "ruleset"})) << "flush " << flush;
        ASSERT_TRUE(eventually([&] { return service_.request(kStatus) == kPutBack; }))
            << "flush " << flush << ": " << service_.request(kStatus);
        const auto sent = rig_->stop_flood();
        // What was on its way has arrived once the stream has gone some more rounds.
        ASSERT_TRUE(rig_->stream_rounds(kRoundsAfterDeath));
        const auto after = rig_->arrivals();
        const auto out = after.flood - before.flood;
        most_out = std::max(most_out, out);
        const auto repaired =
            velka::test::logged_at(service_.service_log(), "firewall block put back");
        std::cout << "flush " << flush << ": " << out << " of the flood's " << sent
                  << " datagrams outside the tunnel (" << static_cast<double>(out) / per_ms
                  << " ms of the flood); the whole block stood again " << repaired - flushed_at
                  << " ms after the flushing nft was started; the flood sent "
                  << static_cast<long long>(per_ms) << " a ms against the block\n";
        out_ms.push_back(static_cast<double>(out) / per_ms);
        const auto stream_out = minus(after.outside, before.outside);
        EXPECT_EQ(Arrivals::total(stream_out), 0u)
            << "flush " << flush << ": " << Arrivals::describe(stream_out);
        ASSERT_EQ(service_.request(R"({"cmd":"disconnect"})"), kIdle);
    }
    std::ranges::sort(out_ms);
    const double median = out_ms[out_ms.size() / 2];
    std::cout << kFlushes << " flushes of the ruleset: at most " << most_out
              << " of the flood's datagrams outside the tunnel per flush; at the median flush "
              << median << " ms of the flood\n";
    EXPECT_LE(median, kBoundMs);
}

// A table flipped every 10 ms, each flip undone at once (deleted and put back as it stood, or
// made dormant and woken again: each a transaction of its own, the second within a millisecond),
// so that a look afterwards finds it as it was: every transaction is a change, and the service
// stops the tunnel with the block standing, and says so; nothing arrives outside the tunnel from
// the first flip on, and the block stands, letting nothing of sing-box's out.
TEST_F(LeakTest, FlipsOfTheTableEvery10msStopTheTunnel) {
    constexpr int kMostFlips = 500;
    struct Case {
        const char* name;
        std::function<std::string(const std::string& listing)> flip;  // nft's lines
        std::size_t deletions;  // changes each, which nft does not echo
    };
    const Case cases[] = {
        {"deleted and put back",
         [](std::string listing) {
             std::replace(listing.begin(), listing.end(), '\n', ';');
             return "delete table inet velka_vpn\n" + listing + "\n";
         },
         1},
        {"made dormant and woken",
         [](const std::string&) {
             return std::string(
                 "add table inet velka_vpn { flags dormant ; }\nadd table inet velka_vpn\n");
         },
         0},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(connect(true), kConnected) << c.name;
        ASSERT_TRUE(flowing_through_tunnel()) << c.name << "\n" << singbox_log_tail();
        const int pid = singbox_pid();
        ASSERT_GT(pid, 0) << c.name;
        const auto standing = nft({"list", "table", "inet", "velka_vpn"});
        ASSERT_TRUE(standing) << c.name;
        const auto before = rig_->arrivals();
        NftSession flipper(rig_->in_client());
        int flips = 0;
        std::string status;
        while (flips < kMostFlips && status != kBroken) {
            const auto heard = changes_heard();
            const auto repaired = occurrences(service_.service_log(), "firewall block put back");
            auto made = flipper.run(c.flip(*standing));
            ASSERT_TRUE(made) << c.name << ", flip " << flips;
            *made += c.deletions;
            ++flips;
            // Each change the flip made (the undo makes none when the service has put the table
            // back first) is answered, put back or the tunnel stopped, before the next flip: none
            // comes after the stop, when nothing puts the table back.
            ASSERT_TRUE(eventually([&] {
                status = service_.request(kStatus);
                return status == kBroken ||
                       (changes_heard() >= heard + *made &&
                        occurrences(service_.service_log(), "firewall block put back") >=
                            repaired + *made);
            })) << c.name
                << ": flip " << flips << " went unanswered; " << status;
            if (status != kBroken) std::this_thread::sleep_for(10ms);  // the flipper's pace
        }
        std::cout << c.name << " every 10 ms: the tunnel stopped after " << flips << " flips\n";
        EXPECT_EQ(status, kBroken) << c.name << ": " << flips << " flips";
        EXPECT_TRUE(eventually([pid] { return velka::test::has_ended(pid); })) << c.name;
        const auto now = nft({"list", "table", "inet", "velka_vpn"});
        EXPECT_TRUE(now && now->find("dormant") == std::string::npos &&
                    now->find(fmt::format("{:#x}", run_mark())) == std::string::npos)
            << c.name << ": " << now.value_or("no table");
        const auto outside = outside_after_death(before);
        EXPECT_EQ(Arrivals::total(outside), 0u) << c.name << ": " << Arrivals::describe(outside);
        EXPECT_EQ(service_.request(R"({"cmd":"disconnect"})"), kIdle) << c.name;
    }
}

// Without the kill switch the stream leaves directly once sing-box is dead (the counters do
// count), and after a disconnect too.
TEST_F(LeakTest, WithoutTheKillSwitchTrafficLeavesDirectlyAfterADeath) {
    ASSERT_EQ(connect(false), kConnected);
    ASSERT_TRUE(flowing_through_tunnel()) << singbox_log_tail();
    const int pid = singbox_pid();
    ASSERT_GT(pid, 0);
    const auto before = rig_->arrivals();
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    ASSERT_TRUE(eventually([pid] { return velka::test::has_ended(pid); }));
    EXPECT_EQ(service_.request(kStatus), kDropped);
    const auto outside = outside_after_death(before);
    std::cout << "without the kill switch, after a death: outside the tunnel "
              << Arrivals::describe(outside) << "\n";
    for (const auto& [kind, count] : outside) EXPECT_GT(count, 0u) << kind;

    ASSERT_EQ(service_.request(R"({"cmd":"disconnect"})"), kIdle);
    const auto disconnected = rig_->arrivals().total_outside();
    EXPECT_TRUE(eventually([&] { return rig_->arrivals().total_outside() > disconnected; }));
}

}  // namespace
