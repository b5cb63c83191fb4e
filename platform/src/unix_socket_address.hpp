#pragma once

#include <sys/un.h>

#include <expected>
#include <filesystem>
#include <string>

namespace velka::platform {

// The address of the local stream socket at `path`, or "socket path too long: PATH" when the path
// is empty or does not fit the address with its terminating NUL.
std::expected<sockaddr_un, std::string> unix_socket_address(const std::filesystem::path& path);

}  // namespace velka::platform
