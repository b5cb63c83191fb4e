#pragma once

// Secrets made on the spot, such as the one-use credentials of a local proxy.

#include <cstddef>
#include <string>

namespace velka::platform {

// `bytes` bytes from the system's cryptographic random source, as lower-case hex.
std::string random_hex(std::size_t bytes);

}  // namespace velka::platform
