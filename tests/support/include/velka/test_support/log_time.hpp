// Times of day in ms, as the log store stamps its lines (local time), so that a test can tell how
// long after an event the service logged something.
#pragma once

#include <chrono>
#include <ctime>
#include <string>

namespace velka::test {

// The time of day of the last line of `log` holding `message` ("[YYYY-MM-DD HH:MM:SS.mmm] …");
// -1 when there is none.
inline long long logged_at(const std::string& log, const std::string& message) {
    const auto at = log.rfind(message);
    if (at == std::string::npos) return -1;
    const auto line = log.rfind('[', at);
    const std::string t = log.substr(line + 12, 12);
    return ((std::stoll(t.substr(0, 2)) * 60 + std::stoll(t.substr(3, 2))) * 60 +
            std::stoll(t.substr(6, 2))) *
               1000 +
           std::stoll(t.substr(9, 3));
}

// The time of day now.
inline long long now_of_day() {
    const auto now = std::chrono::system_clock::now();
    const std::time_t secs = std::chrono::system_clock::to_time_t(now);
    std::tm local{};
    ::localtime_r(&secs, &local);
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()) % 1000;
    return ((local.tm_hour * 60LL + local.tm_min) * 60 + local.tm_sec) * 1000 + ms.count();
}

}  // namespace velka::test
