#include "velka/service/service_log.hpp"

#include <fmt/format.h>

#include <cstdio>

namespace velka::service {

void warn_service(std::string_view message) {
    log_service(message);
    // One write per line, so that lines of several threads do not mix.
    const auto line = fmt::format("velka-vpn-service: {}\n", message);
    std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace velka::service
