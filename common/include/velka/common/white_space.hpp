#pragma once

#include <string>
#include <string_view>

namespace velka::common {

// Whether `c` has the Unicode White_Space property.
bool is_white_space(char32_t c) noexcept;

// `text` without the Unicode white space at both ends. Text that is not well-formed UTF-8 is
// trimmed up to its first or last ill-formed byte.
std::string_view trim_white_space(std::string_view text) noexcept;

// `text` with each run of Unicode white space made one blank and none at either end. Ill-formed
// UTF-8 is copied as it is.
std::string collapse_white_space(std::string_view text);

}  // namespace velka::common
