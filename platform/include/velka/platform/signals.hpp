#pragma once

// How this process answers the signals the system sends it.

namespace velka::platform {

// A write to a connection whose peer has gone fails with an error instead of ending the process.
void ignore_broken_pipes();

// Holds back the signals that ask the process to end (SIGTERM, SIGINT) from the calling thread
// and every thread it starts later, so that only `wait_for_termination` receives them. Call first
// thing in main, before any thread exists. Started programs get them as usual.
void hold_termination_signals();

// Waits until one of the held signals arrives and answers its name ("SIGTERM", "SIGINT").
const char* wait_for_termination();

}  // namespace velka::platform
