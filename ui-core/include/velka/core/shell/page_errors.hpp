#pragma once

// The page's own faults (its console errors and unhandled rejections) as lines of the log "app".
// The log goes into support bundles, so a line holds the error's message and where in the page's
// code it arose, each cut short, and nothing else; and a page that fails in a loop cannot flood
// it: at most `burst` lines in any minute, those refused meanwhile counted in the next line.

#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "velka/common/log_rate.hpp"

namespace velka::core {

class PageErrorLog {
  public:
    using Clock = common::LogRate::Clock;
    static constexpr std::size_t kMessageChars = 300;
    static constexpr std::size_t kLocationChars = 200;

    explicit PageErrorLog(std::size_t burst = 20, Clock::duration window = std::chrono::minutes(1))
        : rate_(burst, window) {}

    // The line to write for one error at `now`, or nothing when the rate refuses it.
    std::optional<std::string> admit(std::string_view message, std::string_view location,
                                     Clock::time_point now);

  private:
    std::mutex mutex_;
    common::LogRate rate_;
};

}  // namespace velka::core
