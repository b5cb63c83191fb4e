#pragma once

#include <string_view>

#include "velka/common/log_store.hpp"

namespace velka::service {

// A line in the service's own log, "service.log".
inline void log_service(std::string_view message) {
    common::write_log_line("service", message);
}

// A warning or an error: in the service's log, and on standard error, which systemd's journal
// keeps, so that an administrator sees it without the service's folder.
void warn_service(std::string_view message);

}  // namespace velka::service
