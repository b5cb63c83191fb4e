/*
 * Picks the noun form by the last digits of n, testing 11 to 14 first so that 11 gives `many`
 * while 21 gives `one`.
 */
#include "velka/common/russian_plural.hpp"

namespace velka::common {

std::string_view russian_plural(std::uint64_t n, std::string_view one, std::string_view few,
                                std::string_view many) noexcept {
    const auto last = n % 10, last_two = n % 100;
    if (last_two >= 11 && last_two <= 14) return many;
    if (last == 1) return one;
    if (last >= 2 && last <= 4) return few;
    return many;
}

}  // namespace velka::common
