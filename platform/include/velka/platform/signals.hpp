#pragma once

// How this process answers the signals the system sends it.

namespace velka::platform {

// A write to a connection whose peer has gone fails with an error instead of ending the process.
void ignore_broken_pipes();

}  // namespace velka::platform
