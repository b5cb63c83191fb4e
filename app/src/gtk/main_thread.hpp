#pragma once

// GTK and WebKit may only be touched on the thread that runs the event loop.

#include <functional>

namespace velka::app {

// Runs `job` on the event loop's thread at its next turn; safe from any thread.
void run_on_main(std::function<void()> job);

}  // namespace velka::app
