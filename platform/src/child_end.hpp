#pragma once

// The end of a child of this process: a descriptor that tells of it, and the reaping of children
// that nobody waits for any more.

#include <sys/types.h>

#include "velka/platform/unique_fd.hpp"

namespace velka::platform {

// A descriptor that becomes readable when the process `pid` ends (kernels since 5.3); invalid
// where there is none, and the caller asks from time to time instead. Opened for a child before
// anything can reap it, it can never name another process.
UniqueFd open_pidfd(pid_t pid);

// Kills a child that nobody waits for any more and reaps it once it has ended, without a thread of
// the caller's waiting for it: a child whose request a user's FUSE folder holds ends only when
// that request does. One thread reaps all such children; it is started when the first is handed
// over and ends when the last has been reaped. `pidfd` is the child's open_pidfd.
void kill_and_reap_later(pid_t pid, UniqueFd pidfd);

}  // namespace velka::platform
