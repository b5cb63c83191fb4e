#pragma once

// A bound on what a flood of one kind of event writes to a log: at most `burst` lines in any
// `window`. The lines refused meanwhile are counted, and the count goes with the next line let
// through, so the log still says how many there were while the lines that explain a fault stay
// inside its size cap.
//
// Not safe for concurrent use: its owner's lock guards it.

#include <chrono>
#include <cstddef>
#include <deque>
#include <optional>
#include <string>

namespace velka::common {

class LogRate {
  public:
    using Clock = std::chrono::steady_clock;

    LogRate(std::size_t burst, Clock::duration window) : burst_(burst), window_(window) {}

    // `line` to be written at `now`, followed by " [N more not logged]" when N lines were refused
    // since the last one let through; nothing when this one is refused too.
    std::optional<std::string> admit(std::string line, Clock::time_point now);

  private:
    const std::size_t burst_;
    const Clock::duration window_;
    std::deque<Clock::time_point> written_;
    std::size_t refused_ = 0;
};

}  // namespace velka::common
