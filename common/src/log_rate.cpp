/*
 * Lets at most burst_ lines through in a sliding window and reports the number refused at the end
 * of the next line admitted.
 */
#include "velka/common/log_rate.hpp"

#include <fmt/format.h>

namespace velka::common {

std::optional<std::string> LogRate::admit(std::string line, Clock::time_point now) {
    while (!written_.empty() && now - written_.front() >= window_) written_.pop_front();
    if (written_.size() >= burst_) {
        // A refused line records no time in written_, so a steady flood does not prolong its own
        // blocking.
        ++refused_;
        return std::nullopt;
    }
    written_.push_back(now);
    if (refused_ > 0) {
        line += fmt::format(" [{} more not logged]", refused_);
        refused_ = 0;
    }
    return line;
}

}  // namespace velka::common
