#pragma once

// GTK and WebKit may only be touched on the thread that runs the event loop.

#include <chrono>
#include <functional>

namespace velka::app {

// Runs `job` on the event loop's thread at its next turn; safe from any thread.
void run_on_main(std::function<void()> job);

// Calls `tick` on the event loop's thread at its next turn, then every `period` for as long as it
// answers true; safe from any thread.
void repeat_on_main(std::chrono::milliseconds period, std::function<bool()> tick);

}  // namespace velka::app
