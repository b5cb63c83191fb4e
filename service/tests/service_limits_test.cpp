// What one client can hold of the real service: a late line, too many connections, too many
// unfinished bytes each end in an error reply, and everybody else is still answered meanwhile.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <functional>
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

std::string error_reply(const std::string& message) {
    return R"({"type":"error","message":")" + message + "\"}";
}

bool send_all(int fd, const std::string& bytes) {
    return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
}

// A ping from `uid` on a connection of its own: 0 when answered with pong. A fork of a threaded
// process, so system calls only.
int ping_as(unsigned uid, const std::filesystem::path& socket) {
    const std::string sock = socket.string();
    return run_as_user(uid, [&sock] {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path, sock.c_str(), sock.size() + 1);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return 1;
        if (::send(fd, "{\"cmd\":\"ping\"}\n", 15, MSG_NOSIGNAL) != 15) return 2;
        char buf[64];
        const ssize_t n = ::read(fd, buf, sizeof buf);
        return n == 16 && std::memcmp(buf, "{\"type\":\"pong\"}\n", 16) == 0 ? 0 : 3;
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
        // Fast timing gives a request line 1 s; the cases that hold much get the real 5 s, so
        // that a busy machine does not end their held connections before the point is made.
        bool fast;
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
        {"one user holding too many connections", false,
         [](const ServiceHarness& service, std::vector<UniqueFd>& held) {
             // Threads accept side by side, so any one of the 129 may be the one refused; its
             // reply comes at once, the others' only when their time is up.
             std::vector<pollfd> fds;
             for (int i = 0; i < 129; ++i) {
                 held.push_back(service.connect_socket());
                 (void)send_all(held.back().get(), "{");
                 fds.push_back({held.back().get(), POLLIN, 0});
             }
             if (::poll(fds.data(), fds.size(), 4000) != 1) return std::string("<not one refused>");
             for (const auto& p : fds)
                 if (p.revents) return read_line(p.fd).value_or("<closed>");
             return std::string();
         },
         error_reply("busy: too many open connections"), true},
        {"unfinished lines filling the service's buffers", false,
         [](const ServiceHarness& service, std::vector<UniqueFd>& held) {
             const std::string part(7 * 1024 * 1024 + 512 * 1024, 'x');
             for (int i = 0; i < 4; ++i) {
                 held.push_back(service.connect_socket());
                 (void)send_all(held.back().get(), part);
             }
             auto fd = service.connect_socket();
             (void)send_all(fd.get(), part);
             return read_line(fd.get()).value_or("<closed>");
         },
         error_reply("busy: too many unfinished requests")},
    };
    for (const auto& c : cases) {
        ServiceHarness service(c.fast);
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

}  // namespace
