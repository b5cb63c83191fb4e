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

// The exit status of a start that found another service holding the socket (sysexits' "temporary
// failure": it can run once that one has ended). Told apart from a failed start (1) so that
// systemd does not start it again into the other's place (the unit's RestartPreventExitStatus=).
inline constexpr int kExitAnotherServiceRuns = 75;

// The service: claims its socket, then its folder, serves its clients and runs the tunnel until it
// is told to end. Never returns; a start that fails ends the process with 1 (or
// kExitAnotherServiceRuns) and says why, and one that found another service touches nothing.
[[noreturn]] void run_service(const ServiceSettings& settings);

}  // namespace velka::service
