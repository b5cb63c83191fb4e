#pragma once

#include <cstdint>
#include <string_view>

namespace velka::common {

// The form of a Russian noun that follows the count `n`: `one` after 1, 21, 101…; `few` after
// 2–4, 22–24…; `many` after 0, 5–20, 25–30… ("1 байт", "3 байта", "5 байт").
std::string_view russian_plural(std::uint64_t n, std::string_view one, std::string_view few,
                                std::string_view many) noexcept;

}  // namespace velka::common
