#pragma once

// Plain local sockets for tests that must act as no well-behaved peer would: a listener without a
// lock that never accepts, a connection left half-written, a queue filled to the brim.

#include <filesystem>

#include "velka/platform/unique_fd.hpp"

namespace velka::platform {

// A connected socket (blocking unless asked otherwise); invalid when the connection fails.
UniqueFd raw_connect(const std::filesystem::path& path, bool non_blocking = false);

// A socket bound at `path` and listening with `backlog`; invalid when that fails.
UniqueFd raw_listen(const std::filesystem::path& path, int backlog);

}  // namespace velka::platform
