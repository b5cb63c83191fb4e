#include "velka/platform/signals.hpp"

#include <signal.h>

namespace velka::platform {

void ignore_broken_pipes() {
    ::signal(SIGPIPE, SIG_IGN);
}

}  // namespace velka::platform
