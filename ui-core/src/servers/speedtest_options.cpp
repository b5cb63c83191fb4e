/*
 * Keeps one process-wide set of speed test options, built from the defaults on first use; readers
 * get a copy and writers replace it under one mutex.
 */
#include "velka/core/servers/speedtest_options.hpp"

#include <mutex>

namespace velka::core {
namespace {

std::mutex g_mutex;

SpeedtestOptions& current() {
    static SpeedtestOptions options = default_speedtest_options();
    return options;
}

}  // namespace

SpeedtestOptions speedtest_options() {
    std::lock_guard lock(g_mutex);
    return current();
}

void set_speedtest_options(SpeedtestOptions options) {
    std::lock_guard lock(g_mutex);
    current() = std::move(options);
}

}  // namespace velka::core
