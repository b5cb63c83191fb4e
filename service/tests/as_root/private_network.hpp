#pragma once

#include <sched.h>
#include <unistd.h>

namespace velka::service::testing {

// Before main and before any thread exists: this program, the services it starts and their
// sing-box live in a network namespace of their own, so that the firewall, devices and ports of
// the machine that runs the tests are never touched. False where that cannot be had (not root).
inline const bool g_private_network = ::geteuid() == 0 && ::unshare(CLONE_NEWNET) == 0;

}  // namespace velka::service::testing
