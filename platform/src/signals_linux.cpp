/*
 * Takes SIGTERM and SIGINT synchronously: hold_termination_signals() blocks them, and
 * wait_for_termination() then collects one with sigwait. The hold must come before other threads
 * start, since they inherit the mask.
 */
#include "velka/platform/signals.hpp"

#include <signal.h>

namespace velka::platform {
namespace {

sigset_t termination_set() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    return set;
}

}  // namespace

void ignore_broken_pipes() {
    ::signal(SIGPIPE, SIG_IGN);
}

void hold_termination_signals() {
    const sigset_t set = termination_set();
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

const char* wait_for_termination() {
    const sigset_t set = termination_set();
    int sig = 0;
    while (::sigwait(&set, &sig) != 0) {
    }
    return sig == SIGINT ? "SIGINT" : "SIGTERM";
}

}  // namespace velka::platform
