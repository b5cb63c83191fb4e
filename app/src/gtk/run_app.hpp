#pragma once

namespace velka::app {

// The whole client: start-up, the event loop, and the end of the process. Returns only for a
// launch that handed its arguments to the running client, or when start-up failed.
int run_app(int argc, char** argv);

}  // namespace velka::app
