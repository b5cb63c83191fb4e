/*
 * Builds a Unix socket address from a path, refusing one that leaves no room for the NUL: with
 * Linux's 108-byte sun_path, 107 bytes fit and 108 do not.
 */
#include "unix_socket_address.hpp"

#include <fmt/format.h>
#include <sys/socket.h>

#include <cstring>

namespace velka::platform {

std::expected<sockaddr_un, std::string> unix_socket_address(const std::filesystem::path& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string& p = path.native();
    if (p.empty() || p.size() >= sizeof addr.sun_path)
        return std::unexpected(fmt::format("socket path too long: {}", p));
    std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
    return addr;
}

}  // namespace velka::platform
