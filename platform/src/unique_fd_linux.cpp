#include "velka/platform/unique_fd.hpp"

#include <unistd.h>

namespace velka::platform {

void close_descriptor(int fd) noexcept {
    // Never retried on EINTR: on Linux the descriptor is released whatever close reports.
    ::close(fd);
}

}  // namespace velka::platform
