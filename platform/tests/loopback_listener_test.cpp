/*
 * Checks who is reported as listening on a loopback port: the process asked about, another one, or
 * nobody. Each case opens a real TCP socket in this process and asks about its port twice, once
 * for this process and once for a forked child that owns no such socket. The child exists only to
 * lend its pid, and it is killed and reaped after the last case.
 */
#include "velka/platform/loopback_listener.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "velka/platform/unique_fd.hpp"

namespace {

using velka::platform::LoopbackListener;
using velka::platform::UniqueFd;

// A TCP socket bound to `address` at a port the system chooses, listening unless told not to;
// answers the socket and writes the port.
UniqueFd bound(const std::string& address, std::uint16_t& port, bool listening = true) {
    const bool v6 = address.find(':') != std::string::npos;
    UniqueFd fd(::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // Zeroed storage leaves the port at 0, which makes bind choose a free one; getsockname then
    // overwrites the address with the real port.
    sockaddr_storage storage{};
    socklen_t length = 0;
    if (v6) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&storage);
        a->sin6_family = AF_INET6;
        ::inet_pton(AF_INET6, address.c_str(), &a->sin6_addr);
        length = sizeof *a;
    } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&storage);
        a->sin_family = AF_INET;
        ::inet_pton(AF_INET, address.c_str(), &a->sin_addr);
        length = sizeof *a;
    }
    auto* at = reinterpret_cast<sockaddr*>(&storage);
    EXPECT_EQ(::bind(fd.get(), at, length), 0) << address << ": " << std::strerror(errno);
    if (listening) {
        EXPECT_EQ(::listen(fd.get(), 4), 0);
    }
    ::getsockname(fd.get(), at, &length);
    port = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(at)->sin6_port
                    : reinterpret_cast<sockaddr_in*>(at)->sin_port);
    return fd;
}

TEST(LoopbackListener, OnlyAListenerOfTheProcessAskedAboutIsItsOwn) {
    // Another process, started before the sockets so that it holds none of them.
    const pid_t other = ::fork();
    ASSERT_GE(other, 0);
    if (other == 0) {
        ::pause();
        ::_exit(0);
    }
    struct Case {
        std::string what;
        std::string address;
        bool listening;
        LoopbackListener for_this_process;
        LoopbackListener for_the_other;
    };
    // The IPv6 wildcard belongs with the matches because such a socket also takes IPv4 connections
    // unless it is set to IPv6 only.
    const Case cases[] = {
        {"127.0.0.1", "127.0.0.1", true, LoopbackListener::Process, LoopbackListener::Other},
        {"the IPv4 wildcard", "0.0.0.0", true, LoopbackListener::Process, LoopbackListener::Other},
        {"the IPv6 wildcard", "::", true, LoopbackListener::Process, LoopbackListener::Other},
        {"mapped 127.0.0.1", "::ffff:127.0.0.1", true, LoopbackListener::Process,
         LoopbackListener::Other},
        // A connection to 127.0.0.1 never reaches these.
        {"another loopback address", "127.0.0.2", true, LoopbackListener::None,
         LoopbackListener::None},
        {"::1", "::1", true, LoopbackListener::None, LoopbackListener::None},
        {"bound, not listening", "127.0.0.1", false, LoopbackListener::None,
         LoopbackListener::None},
    };
    for (const auto& c : cases) {
        std::uint16_t port = 0;
        // Closed at the end of each round, so one case's listener cannot answer for the next.
        const UniqueFd socket = bound(c.address, port, c.listening);
        ASSERT_NE(port, 0) << c.what;
        EXPECT_EQ(velka::platform::loopback_listener(::getpid(), port), c.for_this_process)
            << c.what;
        EXPECT_EQ(velka::platform::loopback_listener(other, port), c.for_the_other) << c.what;
    }
    ::kill(other, SIGKILL);
    ::waitpid(other, nullptr, 0);
}

}  // namespace
