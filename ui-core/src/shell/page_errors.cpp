#include "velka/core/shell/page_errors.hpp"

namespace velka::core {
namespace {

// At most `limit` bytes of `text`, never cutting a UTF-8 sequence, control characters as blanks
// (the log writer escapes line breaks; the rest would only garble a reader's terminal).
std::string cut(std::string_view text, std::size_t limit) {
    std::size_t end = text.size();
    if (end > limit) {
        end = limit;
        while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    }
    std::string out(text.substr(0, end));
    for (char& c : out)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
    if (end < text.size()) out += "…";
    return out;
}

}  // namespace

std::optional<std::string> PageErrorLog::admit(std::string_view message, std::string_view location,
                                               Clock::time_point now) {
    std::string line = "page error: " + cut(message, kMessageChars);
    if (!location.empty()) line += " (at " + cut(location, kLocationChars) + ")";
    std::lock_guard lock(mutex_);
    return rate_.admit(std::move(line), now);
}

}  // namespace velka::core
