/*
 * Tries paths on both sides of the size limit of `sun_path`: an accepted one must come back whole
 * in an AF_UNIX address, a refused one whole in the error text.
 */
#include "unix_socket_address.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <string>

namespace velka::platform {
namespace {

TEST(UnixSocketAddress, TakesPathsThatFitWithTheirNul) {
    const std::size_t room = sizeof(sockaddr_un::sun_path);
    struct Case {
        std::string path;
        bool fits;
    };
    // With Linux's 108-byte `sun_path`, the second path has 107 characters and the third 108,
    // which leaves no byte for the NUL.
    const Case cases[] = {
        {"/run/velka-vpn/velka-vpn.sock", true},
        {"/" + std::string(room - 2, 'a'), true},  // the NUL fills the last byte
        {"/" + std::string(room - 1, 'a'), false},
        {"", false},
    };
    for (const auto& c : cases) {
        const auto addr = unix_socket_address(c.path);
        // The length tells which case failed; a mismatch ends the test, leaving later cases
        // unchecked.
        ASSERT_EQ(addr.has_value(), c.fits) << c.path.size();
        if (addr) {
            EXPECT_EQ(addr->sun_family, AF_UNIX);
            EXPECT_STREQ(addr->sun_path, c.path.c_str());
        } else {
            EXPECT_EQ(addr.error(), "socket path too long: " + c.path);
        }
    }
}

}  // namespace
}  // namespace velka::platform
