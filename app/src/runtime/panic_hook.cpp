/*
 * Logs fatal errors with a backtrace, then ends the process or carries on, depending on the entry
 * point. `fatal_error` exits, the terminate handler aborts, and `run_reporting_panics` swallows
 * the exception.
 */
#include "runtime/panic_hook.hpp"

#include <cxxabi.h>
#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <typeinfo>

#include "velka/common/log_store.hpp"
#include "velka/platform/backtrace.hpp"

namespace velka::app {
namespace {

// "what(): text" of the exception in flight, or its type when it is no std::exception.
std::string describe_current_exception() {
    const std::exception_ptr current = std::current_exception();
    // Reached when terminate was called without a throw, as when a joinable std::thread is
    // destroyed.
    if (!current) return "terminate called without an active exception";
    try {
        // An exception_ptr cannot be inspected directly, so it is thrown again to reach its type.
        std::rethrow_exception(current);
    } catch (const std::exception& e) {
        return fmt::format("uncaught exception: {}", e.what());
    } catch (...) {
        const std::type_info* type = abi::__cxa_current_exception_type();
        return fmt::format("uncaught exception of type {}", type ? type->name() : "unknown");
    }
}

}  // namespace

void panic_hook(std::string_view description) {
    common::write_log_line("app", fmt::format("PANIC: {}\nbacktrace:\n{}", description,
                                              platform::capture_backtrace()));
}

void fatal_error(std::string_view description) {
    panic_hook(description);
    // `_Exit` runs no exit handlers or static destructors and may drop buffered output, so the
    // streams are flushed first.
    std::fflush(nullptr);
    std::_Exit(101);
}

void install_panic_hook() {
    std::set_terminate([] {
        panic_hook(describe_current_exception());
        std::abort();
    });
}

void run_reporting_panics(const char* where, const std::function<void()>& job) {
    try {
        job();
    } catch (...) {
        // Called inside the handler, where the exception is still current; a job throwing
        // runtime_error("x") under "task" logs "task: uncaught exception: x".
        panic_hook(fmt::format("{}: {}", where, describe_current_exception()));
    }
}

}  // namespace velka::app
