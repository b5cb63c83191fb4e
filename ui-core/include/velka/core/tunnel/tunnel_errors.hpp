#pragma once

// The tunnel's failures as the user reads them: the service's fixed texts (which keep their form
// on the pipe) turned into a sentence that says what happened and what to do, with a code and
// whether the kill switch's block stands. One table, for the connect's answer and the watch.

#include <optional>
#include <string>
#include <string_view>

#include "velka/core/command_table.hpp"
#include "velka/core/error_codes.hpp"

namespace velka::core {

struct ServiceErrorReading {
    std::optional<ErrorCode> code;
    // The kill switch's block stands.
    bool block = false;
    std::string message;

    bool operator==(const ServiceErrorReading&) const = default;
};

// Reads an error text of the service (a `State`'s error or an `Error`'s message). A text the
// table does not know passes unchanged, without a code.
ServiceErrorReading read_service_error(std::string_view text);

// The service did not answer a tunnel command: service_unreachable with the pipe's reason.
CommandError service_unreachable_error(std::string_view pipe_error);

// Another device holds the WireGuard session.
CommandError wg_busy_error();

// Without the backend only the cached WireGuard pool can be used, and another was chosen.
CommandError offline_pool_change_error();

}  // namespace velka::core
