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

#include "service_harness.hpp"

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

class ServiceLimits : public ::testing::Test {
  protected:
    void SetUp() override {
        // Fast timing: a request line must be complete within 1 s.
        if (::geteuid() == 0) {
            ::chmod(service_.root().c_str(), 0755);
            service_.set_env("VELKA_CLIENT_UID", std::to_string(kServedUser));
        }
        ASSERT_NO_FATAL_FAILURE(service_.start());
    }

    // A ping from the served user, on a connection of its own: 0 when answered with pong.
    int ping_as_served_user() const {
        const std::string sock = service_.socket_path().string();
        return run_as_user(kServedUser, [&sock] {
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

    ServiceHarness service_;
};

TEST_F(ServiceLimits, EachLimitEndsInAnErrorReplyAndOthersAreStillServed) {
    const std::string late = error_reply("bad request: no complete request line within 1000 ms");
    struct Case {
        const char* name;
        // Holds what the case needs in `held` and answers the reply its last connection got.
        std::function<std::string(std::vector<UniqueFd>& held)> act;
        std::string reply;
        bool holds_roots_share = false;  // root itself is then turned away until it lets go
    };
    const Case cases[] = {
        {"a connection that says nothing",
         [this](std::vector<UniqueFd>&) {
             const auto started = Clock::now();
             auto fd = service_.connect_socket();
             auto reply = read_line(fd.get()).value_or("<closed>");
             EXPECT_GE(Clock::now() - started, 900ms);
             return reply;
         },
         late},
        {"a line that drips in",
         [this](std::vector<UniqueFd>&) {
             auto fd = service_.connect_socket();
             for (const char c : std::string(R"({"cmd":)")) {
                 if (!send_all(fd.get(), std::string(1, c))) break;
                 std::this_thread::sleep_for(200ms);
             }
             return read_line(fd.get()).value_or("<closed>");
         },
         late},
        {"one user holding too many connections",
         [this](std::vector<UniqueFd>& held) {
             // Threads accept side by side, so any one of the 129 may be the one refused; its
             // reply comes at once, the others' only when their time is up.
             std::vector<pollfd> fds;
             for (int i = 0; i < 129; ++i) {
                 held.push_back(service_.connect_socket());
                 (void)send_all(held.back().get(), "{");
                 fds.push_back({held.back().get(), POLLIN, 0});
             }
             if (::poll(fds.data(), fds.size(), 700) != 1) return std::string("<not one refused>");
             for (const auto& p : fds)
                 if (p.revents) return read_line(p.fd).value_or("<closed>");
             return std::string();
         },
         error_reply("busy: too many open connections"), true},
        {"unfinished lines filling the service's buffers",
         [this](std::vector<UniqueFd>& held) {
             const std::string part(7 * 1024 * 1024 + 512 * 1024, 'x');
             for (int i = 0; i < 4; ++i) {
                 held.push_back(service_.connect_socket());
                 (void)send_all(held.back().get(), part);
             }
             auto fd = service_.connect_socket();
             (void)send_all(fd.get(), part);
             return read_line(fd.get()).value_or("<closed>");
         },
         error_reply("busy: too many unfinished requests")},
    };
    for (const auto& c : cases) {
        std::vector<UniqueFd> held;
        EXPECT_EQ(c.act(held), c.reply) << c.name;
        // Whoever did not take part is answered while the case still holds its connections.
        if (::geteuid() == 0) {
            EXPECT_EQ(ping_as_served_user(), 0) << c.name;
        }
        EXPECT_EQ(service_.request(R"({"cmd":"ping"})"), c.holds_roots_share ? c.reply : kPong)
            << c.name;
    }
    // Everything held has been let go: root is answered again.
    EXPECT_TRUE(velka::service::testing::eventually(
        [this] { return service_.request(R"({"cmd":"ping"})") == kPong; }, 3s));
}

}  // namespace
