#pragma once

// Fixed-width text checks for tests, in place of std::regex, which adds seconds of compile time
// to every test file that uses it.

#include <cstddef>
#include <string_view>

namespace velka::test {

// Whether `text` matches `shape` character for character: '#' stands for any decimal digit, '%'
// for any lower-case hexadecimal digit, every other character for itself.
inline bool has_shape(std::string_view text, std::string_view shape) {
    if (text.size() != shape.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        const bool digit = c >= '0' && c <= '9';
        const bool fits = shape[i] == '#'   ? digit
                          : shape[i] == '%' ? digit || (c >= 'a' && c <= 'f')
                                            : c == shape[i];
        if (!fits) return false;
    }
    return true;
}

}  // namespace velka::test
