#pragma once

#include <string_view>

#include "velka/common/log_store.hpp"

namespace velka::service {

// A line in the service's own log, "service.log".
inline void log_service(std::string_view message) {
    common::write_log_line("service", message);
}

}  // namespace velka::service
