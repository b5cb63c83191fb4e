/*
 * Writes a record field's key in the style the writer asks for: the declared name, a given
 * snake_name, or one derived from the declared name.
 */
#include "velka/common/json_record.hpp"

namespace velka::common::json::detail {

bool write_field_key(Writer& w, std::string_view name, std::string_view snake_name,
                     bool snake_omitted) {
    if (w.key_style() == KeyStyle::Declared) {
        w.key(name);
        return true;
    }
    if (snake_omitted) return false;
    if (!snake_name.empty()) {
        w.key(snake_name);
        return true;
    }
    std::string snake;
    snake.reserve(name.size() + 4);
    // Each ASCII capital becomes an underscore and its small letter, so `maxRetry` gives
    // `max_retry`.
    for (const char c : name) {
        if (c >= 'A' && c <= 'Z') {
            snake += '_';
            snake += static_cast<char>(c - 'A' + 'a');
        } else {
            snake += c;
        }
    }
    w.key(snake);
    return true;
}

}  // namespace velka::common::json::detail
