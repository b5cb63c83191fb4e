/*
 * Pairs a flag with an eventfd, so that the raised state can also be polled for; the mutex keeps
 * the two in step when raise and lower run at once.
 */
#include "velka/platform/interruption.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

namespace velka::platform {

Interruption::Interruption() : signal_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

void Interruption::raise() {
    std::lock_guard guard(order_);
    raised_ = true;
    const std::uint64_t one = 1;
    if (signal_) (void)!::write(signal_.get(), &one, sizeof one);
}

void Interruption::lower() {
    std::lock_guard guard(order_);
    raised_ = false;
    std::uint64_t drained = 0;
    // One read clears any number of raises, and returns at once if there were none.
    if (signal_) (void)!::read(signal_.get(), &drained, sizeof drained);
}

}  // namespace velka::platform
