/*
 * Prints one timestamped line per call to stdout, under a lock so that lines from several threads
 * do not mix.
 */
#include "velka/service/trace.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <mutex>

namespace velka::service {

void trace(std::string_view level, std::string_view target, std::string_view message) {
    static std::mutex lock;
    const auto now = std::chrono::system_clock::now();
    std::lock_guard guard(lock);
    // Floored to milliseconds, so %S prints three decimals, as in 05.042.
    fmt::print(stdout, "[{:%Y-%m-%dT%H:%M:%S}Z] {} {}: {}\n",
               std::chrono::floor<std::chrono::milliseconds>(now), level, target, message);
    std::fflush(stdout);
}

}  // namespace velka::service
