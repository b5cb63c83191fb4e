#pragma once

#include <sched.h>
#include <unistd.h>

#include <chrono>

#include "velka/platform/process.hpp"

namespace velka::service::testing {

// Before main and before any thread exists: this program, the services it starts, their
// sing-box and the nft they run live in a network namespace of their own, so that the firewall,
// devices and ports of the machine that runs the tests are never touched. False where that cannot
// be had (not root).
inline const bool g_private_network = ::geteuid() == 0 && ::unshare(CLONE_NEWNET) == 0;

// Whether the kill switch's table stands in this namespace's firewall.
inline bool table_present() {
    using namespace std::chrono_literals;
    auto r = platform::system_process_runner().run_capture(
        {"nft", "list", "table", "inet", "velka_vpn"}, 10s);
    return r && r->status.success();
}

}  // namespace velka::service::testing
