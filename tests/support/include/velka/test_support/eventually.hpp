#pragma once

// Waiting for an event by asking for it, never for a fixed time: a loaded machine takes longer.

#include <chrono>
#include <functional>
#include <thread>

namespace velka::test {

// Polls `done` every `poll` until it holds or `timeout` passes (generous by default); whether it
// held.
inline bool eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds timeout = std::chrono::seconds(20),
                       std::chrono::milliseconds poll = std::chrono::milliseconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (done()) return true;
        std::this_thread::sleep_for(poll);
    }
    return done();
}

}  // namespace velka::test
