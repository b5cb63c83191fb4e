#pragma once

// Fatal errors are written to the app log with a backtrace instead of going to standard error.

#include <functional>
#include <string_view>

namespace velka::app {

// Appends "PANIC: {description}\nbacktrace:\n{frames}" to the "app" log, the backtrace being the
// calling thread's.
void panic_hook(std::string_view description);

// Reports `description` through `panic_hook` and ends the process with code 101, as a fatal error
// of the main thread does.
[[noreturn]] void fatal_error(std::string_view description);

// Makes `panic_hook` the report of uncaught exceptions and of std::terminate for the whole process.
void install_panic_hook();

// Runs `job`; an exception leaving it is reported through `panic_hook` and goes no further, so a
// failing background task does not take the client down.
void run_reporting_panics(const char* where, const std::function<void()>& job);

}  // namespace velka::app
