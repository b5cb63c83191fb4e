// What one client can hold of the real service: a late line, a line over 8 MiB, too many
// connections, too many unfinished bytes each end in an error reply, and everybody else is still
// answered meanwhile, also while refused clients write without pause.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <thread>
#include <vector>

#include "velka/test_support/service_harness.hpp"

namespace {

using namespace std::chrono_literals;
using velka::platform::UniqueFd;
using velka::service::testing::read_line;
using velka::service::testing::run_as_user;
using velka::service::testing::ServiceHarness;
using Clock = std::chrono::steady_clock;

constexpr unsigned kServedUser = 65534;
constexpr auto kPong = R"({"type":"pong"})";
// A line deadline no case reaches, however loaded the machine: the other limits' cases hold
// connections for as long as the machine takes, and must end in their own limit's reply.
constexpr auto kNoLineDeadline = "3600000";

std::string error_reply(const std::string& message) {
    return R"({"type":"error","message":")" + message + "\"}";
}

bool send_all(int fd, const std::string& bytes) {
    return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
}

// A connection to the service's socket, or -1; system calls only, for forks of this process.
int connect_raw(const std::string& sock) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, sock.c_str(), sock.size() + 1);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
    if (fd >= 0) ::close(fd);
    return -1;
}

// A ping from `uid` on a connection of its own: 0 when answered with pong. A fork of a threaded
// process, so system calls only.
int ping_as(unsigned uid, const std::filesystem::path& socket) {
    const std::string sock = socket.string();
    return run_as_user(uid, [&sock] {
        const int fd = connect_raw(sock);
        if (fd < 0) return 1;
        if (::send(fd, "{\"cmd\":\"ping\"}\n", 15, MSG_NOSIGNAL) != 15) return 2;
        char buf[64];
        const ssize_t n = ::read(fd, buf, sizeof buf);
        return n == 16 && std::memcmp(buf, "{\"type\":\"pong\"}\n", 16) == 0 ? 0 : 3;
    });
}

// Waits until the service has read everything sent on `fd`, so that it counts those bytes.
bool all_read(int fd) {
    return velka::service::testing::eventually([fd] {
        int unread = -1;
        return ::ioctl(fd, SIOCOUTQ, &unread) == 0 && unread == 0;
    });
}

// The first reply on a new connection of root's, whether or not the service let it send.
std::string first_reply(const ServiceHarness& service, const std::string& line) {
    auto fd = service.connect_socket();
    (void)send_all(fd.get(), line + "\n");
    return read_line(fd.get()).value_or("<closed>");
}

TEST(ServiceLimits, EachLimitEndsInAnErrorReplyAndOthersAreStillServed) {
    const std::string late = error_reply("bad request: no complete request line within 1000 ms");
    struct Case {
        const char* name;
        // Whether the case is about the line deadline (fast timing: 1 s); the others get one
        // they never reach.
        bool about_the_deadline;
        // Holds what the case needs in `held` and answers the reply its last connection got.
        std::function<std::string(const ServiceHarness&, std::vector<UniqueFd>& held)> act;
        std::string reply;
        bool holds_roots_share = false;  // root itself is then turned away until it lets go
    };
    const Case cases[] = {
        {"a connection that says nothing", true,
         [](const ServiceHarness& service, std::vector<UniqueFd>&) {
             const auto started = Clock::now();
             auto fd = service.connect_socket();
             auto reply = read_line(fd.get()).value_or("<closed>");
             EXPECT_GE(Clock::now() - started, 900ms);
             return reply;
         },
         late},
        {"a line that drips in", true,
         [](const ServiceHarness& service, std::vector<UniqueFd>&) {
             auto fd = service.connect_socket();
             for (const char c : std::string(R"({"cmd":)")) {
                 if (!send_all(fd.get(), std::string(1, c))) break;
                 std::this_thread::sleep_for(200ms);
             }
             return read_line(fd.get()).value_or("<closed>");
         },
         late},
        {"a line over 8 MiB, closed after its reply", false,
         [](const ServiceHarness& service, std::vector<UniqueFd>&) {
             auto fd = service.connect_socket();
             (void)send_all(fd.get(), std::string(9 * 1024 * 1024, 'x'));
             auto reply = read_line(fd.get()).value_or("<closed>");
             EXPECT_FALSE(read_line(fd.get()));
             return reply;
         },
         error_reply("bad request: request line longer than 8388608 bytes")},
        {"one user holding too many connections", false,
         [](const ServiceHarness& service, std::vector<UniqueFd>& held) {
             // Threads accept side by side, so any one of the 129 may be the one refused; the
             // others hold on with no reply.
             std::vector<pollfd> fds;
             for (int i = 0; i < 129; ++i) {
                 held.push_back(service.connect_socket());
                 (void)send_all(held.back().get(), "{");
                 fds.push_back({held.back().get(), POLLIN, 0});
             }
             if (::poll(fds.data(), fds.size(), 60'000) < 1) return std::string("<none refused>");
             for (const auto& p : fds)
                 if (p.revents) {
                     auto reply = read_line(p.fd).value_or("<closed>");
                     // No second refusal meanwhile.
                     if (::poll(fds.data(), fds.size(), 200) != 1) return std::string("<not one>");
                     return reply;
                 }
             return std::string();
         },
         error_reply("busy: too many open connections"), true},
        {"a client that writes its request only after its refusal came", false,
         [](const ServiceHarness& service, std::vector<UniqueFd>& held) {
             // Each held connection has been read from, so admitted, before the next comes.
             for (int i = 0; i < 128; ++i) {
                 held.push_back(service.connect_socket());
                 if (!send_all(held.back().get(), "{") || !all_read(held.back().get()))
                     return std::string("<a held connection was not taken>");
             }
             auto fd = service.connect_socket();
             // The refusal has come and the service's side is shut (or closed).
             pollfd p{fd.get(), POLLRDHUP, 0};
             if (::poll(&p, 1, 60'000) != 1) return std::string("<not refused>");
             // As the client does: a request it cannot send is an error, and no reply is read.
             if (!send_all(fd.get(), "{\"cmd\":\"ping\"}\n"))
                 return std::string("<the request could not be sent>");
             return read_line(fd.get()).value_or("<closed>");
         },
         error_reply("busy: too many open connections"), true},
        {"unfinished lines filling the service's buffers", false,
         [](const ServiceHarness& service, std::vector<UniqueFd>& held) {
             const std::string part(7 * 1024 * 1024 + 512 * 1024, 'x');
             // Each held part is in the service's buffers before the next connection comes, so
             // the fifth is the one over the total.
             for (int i = 0; i < 4; ++i) {
                 held.push_back(service.connect_socket());
                 if (!send_all(held.back().get(), part) || !all_read(held.back().get()))
                     return std::string("<a held part was not taken>");
             }
             auto fd = service.connect_socket();
             (void)send_all(fd.get(), part);
             return read_line(fd.get()).value_or("<closed>");
         },
         error_reply("busy: too many unfinished requests")},
    };
    for (const auto& c : cases) {
        ServiceHarness service;
        if (!c.about_the_deadline) service.set_env("VELKA_TEST_LINE_DEADLINE_MS", kNoLineDeadline);
        if (::geteuid() == 0) {
            ::chmod(service.root().c_str(), 0755);
            service.set_env("VELKA_CLIENT_UID", std::to_string(kServedUser));
        }
        ASSERT_NO_FATAL_FAILURE(service.start());
        std::vector<UniqueFd> held;
        EXPECT_EQ(c.act(service, held), c.reply) << c.name;
        // Whoever did not take part is answered while the case still holds its connections.
        if (::geteuid() == 0) {
            EXPECT_EQ(ping_as(kServedUser, service.socket_path()), 0) << c.name;
        }
        EXPECT_EQ(first_reply(service, R"({"cmd":"ping"})"), c.holds_roots_share ? c.reply : kPong)
            << c.name;
        held.clear();
        EXPECT_TRUE(velka::service::testing::eventually([&] {
            return first_reply(service, R"({"cmd":"ping"})") == kPong;
        })) << c.name;
    }
}

// Every connection the service takes gets its answer or an explicit refusal, however many come
// at once and however loaded the machine is: 2,000 clients connect together, each sends a ping and
// reads until it has a line or the service has closed. Nothing is timed: a client waits as long as
// the service takes (the bound below only turns a hang into a report).
TEST(ServiceLimits, TwoThousandClientsAtOnceAreEachAnsweredOrRefused) {
    constexpr int kClients = 2000;
    rlimit files{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
    if (files.rlim_max < 2 * kClients + 256) GTEST_SKIP() << "too few descriptors allowed";
    files.rlim_cur = files.rlim_max;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &files), 0);  // for this program and the service
    ServiceHarness service;
    ASSERT_NO_FATAL_FAILURE(service.start());

    std::vector<std::string> outcome(kClients);
    std::atomic<int> waiting{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> clients;
    for (int i = 0; i < kClients; ++i)
        clients.emplace_back([&, i] {
            ++waiting;
            while (!go) std::this_thread::yield();
            auto fd = service.connect_socket();
            if (!fd) {
                outcome[i] = "<no connection>";
                return;
            }
            // As the client does: a request it cannot send is an error, and no reply is read.
            if (!send_all(fd.get(), "{\"cmd\":\"ping\"}\n")) {
                outcome[i] = "<the request could not be sent>";
                return;
            }
            pollfd p{fd.get(), POLLIN, 0};
            if (::poll(&p, 1, 600'000) != 1) {
                outcome[i] = "<nothing after ten minutes>";
                return;
            }
            outcome[i] = read_line(fd.get()).value_or("<closed without a reply>");
        });
    while (waiting < kClients) std::this_thread::yield();
    go = true;
    for (auto& t : clients) t.join();

    std::map<std::string, int> seen;
    for (const auto& o : outcome) ++seen[o.starts_with(R"({"type":"error")") ? "refused: " + o : o];
    int answered_or_refused = 0;
    for (const auto& [what, count] : seen)
        if (what == kPong || what.starts_with("refused: ")) answered_or_refused += count;
    std::string summary;
    for (const auto& [what, count] : seen) summary += fmt::format("{} x {}\n", count, what);
    EXPECT_EQ(answered_or_refused, kClients) << summary;
    std::printf("%s", summary.c_str());
    EXPECT_GT(seen[kPong], 0) << summary;
}

// The monotonic clock in milliseconds, for forks of this process.
std::int64_t now_ms() {
    timespec t{};
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    return std::int64_t{t.tv_sec} * 1000 + t.tv_nsec / 1'000'000;
}

// Reads one line (up to 256 bytes) within 30 s, without using more than system calls; how many
// bytes came with its line feed, 0 when none did.
std::size_t read_reply(int fd, char (&buf)[256]) {
    std::size_t got = 0;
    pollfd p{fd, POLLIN, 0};
    while (got < sizeof buf && ::poll(&p, 1, 30'000) == 1) {
        const ssize_t n = ::read(fd, buf + got, sizeof buf - got);
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
        if (std::memchr(buf, '\n', got)) return got;
    }
    return 0;
}

// One `status` as the client makes it (connect, send, read the reply) on a connection of its own;
// writes how long it took, in milliseconds, to `out` and answers 0 when the reply is the state.
// System calls only.
int status_round_trip(const std::string& sock, int out) {
    const std::int64_t start = now_ms();
    const int fd = connect_raw(sock);
    if (fd < 0) return 1;
    constexpr std::string_view kStatus = "{\"cmd\":\"status\"}\n";
    if (::send(fd, kStatus.data(), kStatus.size(), MSG_NOSIGNAL) != std::ssize(kStatus)) return 2;
    char buf[256];
    const std::size_t got = read_reply(fd, buf);
    const std::int64_t took = now_ms() - start;
    ::close(fd);
    (void)!::write(out, &took, sizeof took);
    return std::string_view(buf, got).starts_with(R"({"type":"state")") ? 0 : 3;
}

// What a refused streamer tells the test: that its refusal came and it streams now, or that the
// service ended its connection, so many milliseconds after the refusal.
struct StreamerNews {
    char kind;  // 'r' refused, 'c' cut off
    std::int64_t held_ms;
};

// Connects, reads its refusal, then writes 1 MiB after 1 MiB without pause until the service
// ends the connection, and connects again; tells `news` of each. System calls only.
[[noreturn]] void stream_refused(const std::string& sock, const std::string& chunk, int news) {
    for (;;) {
        const int fd = connect_raw(sock);
        char buf[256];
        if (fd < 0 || read_reply(fd, buf) == 0) ::_exit(1);
        const StreamerNews refused{'r', 0};
        (void)!::write(news, &refused, sizeof refused);
        const std::int64_t start = now_ms();
        while (::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) > 0) {
        }
        const StreamerNews cut{'c', now_ms() - start};
        (void)!::write(news, &cut, sizeof cut);
        ::close(fd);
    }
}

// 64 connections of a user the service does not serve stream without pause, each connecting
// again when the service ends it: root's and the served user's requests are answered meanwhile,
// each well inside the client's 3 s; each streamer is cut off at the end of its linger however
// much it sends; and the refusals fill no log.
TEST(ServiceLimits, RefusedClientsStreamingWithoutPauseHoldUpNobody) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as other users";
    constexpr unsigned kRefusedUser = 65533;
    constexpr int kStreamers = 64;
    // Half the client's limit.
    constexpr std::int64_t kAnswerBoundMs = 1'500;
    // The linger is 5 s; the rest is room for a loaded machine.
    constexpr std::int64_t kHoldBoundMs = 7'000;
    ServiceHarness service;
    ::chmod(service.root().c_str(), 0755);
    service.set_env("VELKA_CLIENT_UID", std::to_string(kServedUser));
    ASSERT_NO_FATAL_FAILURE(service.start());
    const std::string sock = service.socket_path().string();
    const std::string chunk(1024 * 1024, 'x');

    int news[2], stop[2], took[2];
    ASSERT_EQ(::pipe2(news, O_CLOEXEC | O_NONBLOCK), 0);
    ASSERT_EQ(::pipe2(stop, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(took, O_CLOEXEC | O_NONBLOCK), 0);
    // As the refused user: the streamers, until the test closes its end of `stop`.
    std::thread streamers([&] {
        (void)run_as_user(kRefusedUser, [&] {
            ::close(stop[1]);
            pid_t pids[kStreamers];
            for (auto& pid : pids) {
                pid = ::fork();
                if (pid != 0) continue;
                ::prctl(PR_SET_PDEATHSIG, SIGKILL);
                stream_refused(sock, chunk, news[1]);
            }
            char c;
            while (::read(stop[0], &c, 1) < 0 && errno == EINTR) {
            }
            for (const pid_t pid : pids)
                if (pid > 0) ::kill(pid, SIGKILL);
            for (const pid_t pid : pids)
                if (pid > 0) ::waitpid(pid, nullptr, 0);
            return 0;
        });
    });

    int refused = 0, cut = 0, answers = 0, wrong = 0;
    std::int64_t slowest_ms = 0, longest_hold_ms = 0;
    const auto take_news = [&] {
        StreamerNews n{};
        while (::read(news[0], &n, sizeof n) == sizeof n) {
            if (n.kind == 'r') ++refused;
            if (n.kind == 'c') ++cut;
            longest_hold_ms = std::max(longest_hold_ms, n.held_ms);
        }
    };
    // Root and the served user take turns until every streamer has been refused and cut off (the
    // bound only turns a hang into a report).
    const auto give_up = Clock::now() + 120s;
    while ((refused < kStreamers || cut < kStreamers) && Clock::now() < give_up) {
        if (status_round_trip(sock, took[1]) != 0) ++wrong;
        if (run_as_user(kServedUser, [&] { return status_round_trip(sock, took[1]); }) != 0)
            ++wrong;
        std::int64_t ms = 0;
        while (::read(took[0], &ms, sizeof ms) == sizeof ms) {
            ++answers;
            slowest_ms = std::max(slowest_ms, ms);
        }
        take_news();
    }
    ::close(stop[1]);
    streamers.join();
    take_news();
    for (const int fd : {news[0], news[1], stop[0], took[0], took[1]}) ::close(fd);

    const std::string summary = fmt::format(
        "{} refusals, {} cut off, {} answers ({} wrong), slowest {} ms, longest hold {} ms",
        refused, cut, answers, wrong, slowest_ms, longest_hold_ms);
    std::printf("%s\n", summary.c_str());
    EXPECT_GE(refused, kStreamers) << summary;
    EXPECT_GE(cut, kStreamers) << summary;
    EXPECT_EQ(wrong, 0) << summary;
    EXPECT_LT(slowest_ms, kAnswerBoundMs) << summary;
    EXPECT_LT(longest_hold_ms, kHoldBoundMs) << summary;
    const std::string log = service.service_log();
    std::size_t lines = 0;
    for (auto at = log.find("pipe: refused client"); at != std::string::npos;
         at = log.find("pipe: refused client", at + 1))
        ++lines;
    EXPECT_LE(lines, 10u) << summary;  // the service's rate: 10 lines a minute
}

}  // namespace
