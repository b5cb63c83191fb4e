#pragma once

#include "velka/service/manager.hpp"
#include "velka/service/pipe_server.hpp"

namespace velka::service {

// What may differ between the shipped service and its test build. The shipped program runs with
// the defaults and reads none of this from anywhere; only the test program (tests/fixtures) sets
// them.
struct ServiceSettings {
    ManagerTiming timing;
    ServerLimits limits;
    // Each firewall transaction is only written to the service log, and counts as applied.
    bool firewall_dry_run = false;
    // The contained sing-box gets an empty private /run (platform/containment.hpp), for the
    // stand-in's tunnel mode.
    bool singbox_private_run = false;
};

// The service: claims its socket and folder, serves its clients and runs the tunnel until it is
// told to end. Never returns; a start that fails ends the process with 1 and says why.
[[noreturn]] void run_service(const ServiceSettings& settings);

}  // namespace velka::service
