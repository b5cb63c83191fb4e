// One pool's probe with the stand-in sing-box as a real child and the latency endpoint on an
// HTTPS test backend that only the stand-in's "hosts" map can find.

#include "velka/core/servers/pool_probe.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "velka/common/json_value.hpp"
#include "velka/core/app_handle.hpp"
#include "velka/platform/process.hpp"
#include "velka/platform/testing/fake_process_runner.hpp"
#include "velka/platform/unique_fd.hpp"
#include "velka/test_backend/backend.hpp"
#include "velka/test_backend/pki.hpp"
#include "velka/test_support/temp_dir.hpp"

namespace velka::core {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The certificate is made for this name and no real resolver knows it, so a request that reaches
// the backend proves that the proxy did the lookup.
const std::string kHost = "speed.velka.test";

// Keeps each event as one text, its name, a space and its payload, so a test can compare whole
// events. The lock lets events come from any thread, and `seen` hands out a copy for the same
// reason.
class Events final : public EventEmitter {
  public:
    void emit(std::string_view name, std::string_view payload) override {
        std::lock_guard lock(mutex_);
        seen_.push_back(std::string(name) + " " + std::string(payload));
    }
    std::vector<std::string> seen() {
        std::lock_guard lock(mutex_);
        return seen_;
    }

  private:
    std::mutex mutex_;
    std::vector<std::string> seen_;
};

std::vector<std::string> lines_of(const fs::path& file) {
    std::ifstream in(file);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Someone else listening on 127.0.0.1:`port`, speaking SOCKS5 far enough to be handed a
// user/password account, which it keeps.
class TakenPort {
  public:
    // The port is bound and listening when the constructor returns, so from then on nobody else
    // can listen on it. A caller may count on that before it lets sing-box start.
    explicit TakenPort(int port) : listener_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<std::uint16_t>(port));
        // Allows the bind even if old connections on this port are still winding down.
        const int on = 1;
        ::setsockopt(listener_.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        EXPECT_EQ(::bind(listener_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        EXPECT_EQ(::listen(listener_.get(), 16), 0);
        // Started in the body, after every member is built, because the thread uses members
        // declared below it.
        thread_ = std::thread([this] { serve(); });
    }
    // The thread must end before the listener is closed. It looks at the flag at least every 20 ms
    // while idle, but a silent client can hold it for up to 2 s at each read.
    ~TakenPort() {
        stop_ = true;
        thread_.join();
    }
    std::vector<std::string> accounts() {
        std::lock_guard lock(mutex_);
        return accounts_;
    }

  private:
    // Serves one client at a time and plays only the first half of SOCKS5: it reads the greeting,
    // asks for a user/password account, notes it and hangs up. No answer to the account is ever
    // sent, so no client gets as far as a connection through it.
    void serve() {
        while (!stop_) {
            pollfd p{listener_.get(), POLLIN, 0};
            // The short time-out brings the loop back to the stop flag when nobody connects.
            if (::poll(&p, 1, 20) <= 0) continue;
            platform::UniqueFd client(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (!client) continue;
            // A client that connects and says nothing must not block the thread, and with it the
            // destructor, for good.
            const timeval limit{2, 0};
            ::setsockopt(client.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
            // The longest greeting: a version, a count and up to 255 methods, 257 bytes.
            unsigned char greeting[257];
            if (::recv(client.get(), greeting, sizeof greeting, 0) < 2) continue;
            // SOCKS version 5, and method 2, which is user name and password.
            const unsigned char user_password[2] = {5, 2};
            (void)!::send(client.get(), user_password, 2, MSG_NOSIGNAL);
            // The longest account: a version, then a name and a password of up to 255 bytes, each
            // behind its length byte, 513 bytes in all.
            unsigned char account[513];
            const ssize_t n = ::recv(client.get(), account, sizeof account, 0);
            if (n > 2) {
                std::lock_guard lock(mutex_);
                // Only the name is kept. Byte 1 holds its length and the name starts at byte 2, so
                // 1, 3, "abc" gives "abc". The length is cut to what really arrived, which keeps a
                // false one from reading further.
                accounts_.emplace_back(reinterpret_cast<const char*>(account + 2),
                                       std::min<std::size_t>(account[1], n - 2));
            }
        }
    }

    platform::UniqueFd listener_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex mutex_;
    std::vector<std::string> accounts_;
};

class PoolProbeTest : public ::testing::Test {
  protected:
    // The backend presents a certificate for the latency host, signed through an intermediate, and
    // the probe is told to trust the root. Everything written to disk goes below the temporary
    // folder.
    void SetUp() override {
        chain_ = test::make_chain({kHost});
        backend_ = std::make_unique<test::TestBackend>(
            chain_.leaf, std::vector<test::Cert>{chain_.intermediate});
        folder_ = dir_.path / "run";
        fs::create_directory(folder_);
        fs::permissions(folder_, fs::perms::owner_all);
        trace_ = dir_.path / "trace";
        ::setenv("FAKE_SINGBOX_TRACE", trace_.c_str(), 1);
        env_.processes = &platform::system_process_runner();
        env_.config_folder = folder_;
        env_.latency_url =
            "https://" + kHost + ":" + std::to_string(backend_->port()) + "/__down?bytes=0";
        env_.trust_pem = chain_.root.cert_pem;
        env_.try_limit = 1000ms;
        // Notes every wait the probe asks for, so tests can count them, and really sleeps unless
        // `fast_` is set. The list is not cleared between several probes of one test.
        env_.pause = [this](std::chrono::milliseconds d) {
            pauses_.push_back(d);
            if (!fast_) std::this_thread::sleep_for(d);
        };
    }
    void TearDown() override { ::unsetenv("FAKE_SINGBOX_TRACE"); }

    // A configuration of one proxy outbound "de" whose stand-in does what `fake_pool` says, with
    // the latency host in its "hosts" map.
    static common::json::Value config_with(const std::string& fake_pool) {
        // `fake_pool` is a bare piece of JSON without braces, added after the "hosts" map. With
        // "rtt_ms":20 the object becomes {"hosts":{...},"rtt_ms":20}, and an empty piece leaves
        // out the comma too.
        const std::string text =
            R"({"outbounds":[{"type":"selector","tag":"select"},{"type":"vless","tag":"de",)"
            R"("server":"de.example","fake_pool":{"hosts":{")" +
            kHost + R"(":"127.0.0.1"})" + (fake_pool.empty() ? "" : "," + fake_pool) + "}}]}";
        auto parsed = common::json::parse_value(text);
        EXPECT_TRUE(parsed.has_value()) << text;
        return parsed ? *parsed : common::json::Value();
    }

    // What one probe left behind: the events sent, the pools found alive, and how often its permit
    // was given back, which must be once however the probe ends.
    struct Outcome {
        std::vector<std::string> events;
        std::vector<PoolPing> alive;
        int permits_back = 0;
    };

    // Runs a whole probe on the calling thread, so everything can be read right after `ping_pool`
    // returns. The permit's callback refers to a local counter, so the permit must not outlive
    // this call.
    Outcome probe(const common::json::Value& config, std::string code = "de",
                  fs::path singbox = VELKA_FAKE_SINGBOX_BIN, bool stop = false) {
        Events events;
        auto alive = std::make_shared<AlivePools>();
        int permits_back = 0;
        ping_pool({.events = &events,
                   .code = std::move(code),
                   .permit = Permit([&] { ++permits_back; }),
                   .stop = std::make_shared<const std::atomic<bool>>(stop),
                   .singbox = std::make_shared<const fs::path>(std::move(singbox)),
                   .config = std::make_shared<const common::json::Value>(config),
                   .alive_pools = alive,
                   .env = env_});
        return {events.seen(), alive->copy(), permits_back};
    }

    // What every probe leaves: no configuration file, one "exit" per "start", and the file was
    // private to this user while it lived.
    void expect_clean(const std::string& what) {
        EXPECT_TRUE(fs::is_empty(folder_)) << what << ": a configuration file was left";
        // The trace holds every probe of the test so far, so calling this after each row of a
        // table checks the earlier rows again.
        int starts = 0;
        int exits = 0;
        for (const auto& line : lines_of(trace_)) {
            std::istringstream words(line);
            std::string kind, pid, port, path, file_mode, folder_mode, uid;
            // Lines of other kinds can be shorter, such as "connect" with its one address. The
            // words they lack stay empty and are not looked at.
            words >> kind >> pid >> port >> path >> file_mode >> folder_mode >> uid;
            if (kind == "start") {
                ++starts;
                EXPECT_EQ(fs::path(path).parent_path(), folder_) << what;
                // The name, which sing-box's command line shows every user, never tells the port.
                const std::string name = fs::path(path).filename();
                const std::string prefix =
                    "vvpn-sp-" + std::to_string(platform::current_process_id()) + "-";
                EXPECT_TRUE(name.starts_with(prefix) && name.ends_with(".json"))
                    << what << ": " << name;
                // Searched for only behind the prefix, because the process id may contain the
                // port's digits by chance: with process 140123 and port 40123 the prefix alone
                // would match.
                EXPECT_EQ(name.find(port, prefix.size()), std::string::npos)
                    << what << ": " << name;
                EXPECT_EQ(file_mode, "600") << what;
                EXPECT_EQ(folder_mode, "700") << what;
                EXPECT_EQ(uid, std::to_string(::getuid())) << what;
            }
            if (kind == "exit") ++exits;
        }
        // Compared with each other and not with a fixed number, so this also holds for probes that
        // start nothing or start twice.
        EXPECT_EQ(starts, exits) << what << ": a sing-box was left running";
    }

    // The trace's lines of `kind` once there is one (the stand-in writes them as it goes).
    std::vector<std::string> wait_for_trace(std::string_view kind) {
        // Gives up after 30 s with an empty list, so the caller has to check what it got.
        const auto until = std::chrono::steady_clock::now() + 30s;
        auto lines = trace_lines(kind);
        while (lines.empty() && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(10ms);
            lines = trace_lines(kind);
        }
        return lines;
    }

    // `kind` is compared with the start of the line, so it may be more than one word, as in "auth
    // refused".
    std::vector<std::string> trace_lines(std::string_view kind) {
        std::vector<std::string> out;
        for (const auto& line : lines_of(trace_))
            if (line.starts_with(kind)) out.push_back(line);
        return out;
    }

    // The exact event of a pool that gave no latency: -1 and not alive.
    static std::string dead(std::string_view code = "de") {
        return "speedtest:ping {\"code\":\"" + std::string(code) +
               "\",\"ping_ms\":-1,\"alive\":false}";
    }

    // The latency of the one event of an alive pool.
    static std::int64_t alive_ms(const Outcome& o) {
        EXPECT_EQ(o.events.size(), 1u);
        EXPECT_EQ(o.alive.size(), 1u);
        // The expectations above do not end the function, so this keeps the indexing below within
        // bounds. The -1 also fails the caller's lower bound.
        if (o.events.size() != 1 || o.alive.size() != 1) return -1;
        // The event and the list of alive pools must tell the same latency.
        EXPECT_EQ(o.events[0], "speedtest:ping {\"code\":\"de\",\"ping_ms\":" +
                                   std::to_string(o.alive[0].ping_ms) + ",\"alive\":true}");
        EXPECT_EQ(o.alive[0].code, "de");
        return o.alive[0].ping_ms;
    }

    // Declared first and so destroyed last: the run folder and the trace both lie inside it.
    test::TempDir dir_;
    test::Chain chain_;
    std::unique_ptr<test::TestBackend> backend_;
    fs::path folder_;
    fs::path trace_;
    PoolProbeEnv env_;
    std::vector<std::chrono::milliseconds> pauses_;
    bool fast_ = false;
};

TEST_F(PoolProbeTest, AlivePoolThroughTheStandIn) {
    backend_->on("GET", "/__down", test::Reply{.status = 200, .content_type = "text/plain"});
    const auto o = probe(config_with(R"("rtt_ms":20)"));
    EXPECT_GE(alive_ms(o), 20);
    EXPECT_EQ(o.permits_back, 1);
    // The proxy resolved the name: only its "hosts" map knows it.
    const auto connects = trace_lines("connect");
    ASSERT_FALSE(connects.empty());
    // The proxy was handed the name, not an address, so the probe did not look it up itself.
    EXPECT_EQ(connects[0], "connect " + kHost + ":" + std::to_string(backend_->port()));
    EXPECT_EQ(backend_->requests().at(0).target, "/__down?bytes=0");
    EXPECT_FALSE(backend_->requests().at(0).has_header("authorization"));
    expect_clean("alive");
}

// Any user of the machine can reach 127.0.0.1: the pool's proxy serves only its own one-use
// account, and every proxy gets another.
TEST_F(PoolProbeTest, TheProxyServesOnlyItsOwnAccount) {
    backend_->on("GET", "/__down", test::Reply{.status = 200, .content_type = "text/plain"});
    const auto config = config_with("");
    // Started directly and not through `ping_pool`, so that it stays up while several accounts are
    // tried on it. Both proxies must then be stopped by hand.
    auto proxy = start_pool_proxy(env_, VELKA_FAKE_SINGBOX_BIN, config, "de");
    ASSERT_TRUE(proxy.has_value());
    auto other = start_pool_proxy(env_, VELKA_FAKE_SINGBOX_BIN, config, "de");
    ASSERT_TRUE(other.has_value());
    EXPECT_NE(proxy->account.username, other->account.username);
    EXPECT_NE(proxy->account.password, other->account.password);
    stop_pool_proxy(*other);

    // The third row has a known name with a wrong password and the fourth a name never seen, so
    // both halves of the account are shown to matter.
    const struct {
        std::string what;
        ProxyAccount account;
        bool served;
    } rows[] = {
        {"its own account", proxy->account, true},
        {"no account", {}, false},
        {"the right name, another password", {proxy->account.username, "00"}, false},
        {"a fresh account", ProxyAccount::fresh(), false},
    };
    for (const auto& row : rows) {
        auto client = local_proxy_client(proxy->port, row.account, env_.trust_pem);
        ASSERT_NE(client, nullptr) << row.what;
        // A client can be made for any account. A refusal shows only here, as a probe without a
        // latency.
        EXPECT_EQ(probe_pool_latency(*client, env_.latency_url, 1000ms).has_value(), row.served)
            << row.what;
    }
    EXPECT_FALSE(trace_lines("auth refused").empty());
    stop_pool_proxy(*proxy);
    expect_clean("accounts");
}

TEST_F(PoolProbeTest, TheBetterOfTwoTries) {
    struct Row {
        std::string what;
        std::vector<test::Reply> replies;
        std::int64_t at_least;
        std::int64_t below;  // 0: not alive
    };
    // With a limit of 1000 ms a try, a delay of 1300 ms counts as a failure and the 80 ms of the
    // second try stand. In the last row both tries succeed, and a result below 600 shows that the
    // smaller one was kept.
    const Row rows[] = {
        {"403 twice", {{.status = 403}}, 0, 0},
        {"a time-out, then 204 after 80 ms",
         {{.status = 204, .delay = 1300ms}, {.status = 204, .delay = 80ms}},
         80,
         1000},
        {"600 ms and 90 ms",
         {{.status = 200, .delay = 600ms}, {.status = 200, .delay = 90ms}},
         90,
         600},
    };
    for (const auto& row : rows) {
        // A new backend for each row starts the request count at 0 and drops the last row's
        // replies. Its port may differ, so the address is built again.
        backend_ = std::make_unique<test::TestBackend>(
            chain_.leaf, std::vector<test::Cert>{chain_.intermediate});
        env_.latency_url =
            "https://" + kHost + ":" + std::to_string(backend_->port()) + "/__down?bytes=0";
        backend_->on_sequence("GET", "/__down", row.replies);
        const auto o = probe(config_with(""));
        if (row.below == 0) {
            EXPECT_EQ(o.events, std::vector<std::string>{dead()}) << row.what;
            EXPECT_TRUE(o.alive.empty()) << row.what;
            // A refusal does not cut the probe short: the second try is still made.
            EXPECT_EQ(backend_->request_count(), 2u) << row.what;
        } else {
            const auto ms = alive_ms(o);
            EXPECT_GE(ms, row.at_least) << row.what;
            EXPECT_LT(ms, row.below) << row.what;
        }
        expect_clean(row.what);
    }
}

TEST_F(PoolProbeTest, PoolsThatNeverAnswer) {
    backend_->on("GET", "/__down", test::Reply{.status = 200});
    for (const char* behaviour : {R"("refuse":true)", R"("blackhole":true)"}) {
        const auto o = probe(config_with(behaviour));
        EXPECT_EQ(o.events, std::vector<std::string>{dead()}) << behaviour;
        EXPECT_TRUE(o.alive.empty()) << behaviour;
        EXPECT_EQ(o.permits_back, 1);
        expect_clean(behaviour);
    }
    // Both behaviours stop the request inside the proxy, so not even the connection's first
    // request may have reached the backend.
    EXPECT_EQ(backend_->request_count(), 0u);
}

TEST_F(PoolProbeTest, PortThatNeverOpens) {
    // The 60 waits of 100 ms asserted below would otherwise take 6 s.
    fast_ = true;
    const auto o = probe(config_with(R"("no_listen":true)"));
    EXPECT_EQ(o.events, std::vector<std::string>{dead()});
    EXPECT_TRUE(o.alive.empty());
    EXPECT_EQ(pauses_, std::vector<std::chrono::milliseconds>(60, 100ms));
    expect_clean("no_listen");
}

// Another local user who binds the pool's port while sing-box starts would be handed the probe's
// one-use account and its destination, and would decide the pool's latency. Here sing-box never
// gets as far as listening, and someone else listens on its port during the first wait.
TEST_F(PoolProbeTest, APortSomeoneElseHoldsIsNeverUsed) {
    backend_->on("GET", "/__down", test::Reply{.status = 200});
    std::optional<TakenPort> taken;
    env_.pause = [&](std::chrono::milliseconds) {
        if (taken) return;
        const auto starts = wait_for_trace("start");
        // A failed assertion here leaves only the lambda, which is why the test asks again below
        // whether the port was taken.
        ASSERT_EQ(starts.size(), 1u);
        std::istringstream words(starts[0]);
        std::string kind, pid;
        int port = 0;
        words >> kind >> pid >> port;
        taken.emplace(port);
    };
    const auto o = probe(config_with(R"("no_listen":true)"));
    // Without this the checks below could pass although nobody ever listened on the port.
    ASSERT_TRUE(taken.has_value()) << "the probe never waited for the port";
    EXPECT_EQ(o.events, std::vector<std::string>{dead()});
    EXPECT_TRUE(o.alive.empty());
    EXPECT_EQ(taken->accounts(), std::vector<std::string>{})
        << "the probe's account was handed over";
    EXPECT_EQ(backend_->request_count(), 0u);
    expect_clean("taken port");
}

// The port is chosen free and handed to sing-box, and anything on the machine may bind it in
// between (a loaded machine widens that moment). A sing-box that finds its port taken is started
// again on another: the pool is measured, and whoever took the port gets nothing.
TEST_F(PoolProbeTest, APortTakenBeforeSingboxListensIsGivenUpForAnother) {
    backend_->on("GET", "/__down", test::Reply{.status = 200, .content_type = "text/plain"});
    platform::FakeProcessRunner runner;
    std::optional<TakenPort> taken;
    // Runs in place of a start: it occupies the port first and only then starts the real child, so
    // the first sing-box is certain to find its port taken. The second start finds `taken` filled
    // and is passed on untouched.
    runner.on_spawn = [&](const platform::SpawnOptions& options) {
        if (!taken) {
            // The configuration must already be on disk at this moment, since the child is given
            // only its path.
            std::ifstream in(options.argv.at(3));
            const std::string text{std::istreambuf_iterator<char>(in), {}};
            const auto config = common::json::parse_value(text);
            const auto* inbounds = config ? config->find("inbounds") : nullptr;
            const auto* list = inbounds ? inbounds->as_array() : nullptr;
            // Each step passes a null on, so a configuration of another shape fails the
            // expectation below instead of crashing the test.
            const auto* port = list && !list->empty() ? list->front().find("listen_port") : nullptr;
            EXPECT_NE(port, nullptr) << text;
            double number = 0;
            if (port && port->to_f64(number)) taken.emplace(static_cast<int>(number));
        }
        return platform::system_process_runner().spawn(options);
    };
    env_.processes = &runner;
    const auto o = probe(config_with(""));
    ASSERT_TRUE(taken.has_value());
    EXPECT_EQ(o.alive.size(), 1u);
    // One start lost to the taken port and one that was measured.
    EXPECT_EQ(runner.spawned().size(), 2u);
    EXPECT_EQ(taken->accounts(), std::vector<std::string>{});
    expect_clean("taken before listening");
}

TEST_F(PoolProbeTest, SingboxThatEndsAtOnceIsNotWaitedFor) {
    const auto o = probe(config_with(R"("exit_after_ms":0)"));
    EXPECT_EQ(o.events, std::vector<std::string>{dead()});
    // Far below the 60 waits given to a port that never opens, so the end of the process itself
    // must have been noticed.
    EXPECT_LT(pauses_.size(), 20u) << "the wait goes on after sing-box ended";
    expect_clean("exit at once");
}

TEST_F(PoolProbeTest, NothingStartedWithoutSingboxOrPool) {
    // A missing program and an unknown pool are both reported as a dead pool, so a listener still
    // gets an answer for the code it asked about.
    const auto missing = probe(config_with(""), "de", dir_.path / "no-sing-box");
    EXPECT_EQ(missing.events, std::vector<std::string>{dead()});
    const auto no_pool = probe(config_with(""), "zz");
    EXPECT_EQ(no_pool.events, std::vector<std::string>{dead("zz")});
    EXPECT_TRUE(no_pool.alive.empty());
    EXPECT_TRUE(trace_lines("start").empty());
    expect_clean("nothing started");
}

TEST_F(PoolProbeTest, StopFlagSetBeforeTheTask) {
    const auto o = probe(config_with(""), "de", VELKA_FAKE_SINGBOX_BIN, true);
    // A stopped probe sends no event at all, not even that of a dead pool, but its permit still
    // has to come back.
    EXPECT_TRUE(o.events.empty());
    EXPECT_TRUE(o.alive.empty());
    EXPECT_EQ(o.permits_back, 1);
    EXPECT_TRUE(trace_lines("start").empty());
    expect_clean("stopped");
}

}  // namespace
}  // namespace velka::core
