#include <signal.h>

#include "velka/platform/signals.hpp"

namespace velka::platform {

void ignore_broken_pipes() {
    ::signal(SIGPIPE, SIG_IGN);
}

}  // namespace velka::platform
