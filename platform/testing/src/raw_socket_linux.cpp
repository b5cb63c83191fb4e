/*
 * Opens Unix stream sockets with bare system calls, one for each end; every failure comes back as
 * an empty UniqueFd, without its reason.
 */
#include "velka/platform/testing/raw_socket.hpp"

#include <sys/socket.h>
#include <sys/un.h>

#include "unix_socket_address.hpp"

namespace velka::platform {

UniqueFd raw_connect(const std::filesystem::path& path, bool non_blocking) {
    const auto addr = unix_socket_address(path);
    if (!addr) return {};
    UniqueFd fd(
        ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | (non_blocking ? SOCK_NONBLOCK : 0), 0));
    // With a full queue at the listener, a blocking connect waits for room, while a non-blocking
    // one fails at once and gives an invalid result.
    if (!fd || ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0)
        return {};
    return fd;
}

UniqueFd raw_listen(const std::filesystem::path& path, int backlog) {
    const auto addr = unix_socket_address(path);
    if (!addr) return {};
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // bind creates the socket file itself and fails if the path already exists, so the path must
    // be free.
    if (!fd || ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0 ||
        ::listen(fd.get(), backlog) != 0)
        return {};
    return fd;
}

}  // namespace velka::platform
