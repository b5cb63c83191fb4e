/*
 * Returns the calling thread's stack as text, one numbered line per frame, innermost first, cut
 * off at 64 frames.
 */
#include "velka/platform/backtrace.hpp"

#include <execinfo.h>
#include <fmt/format.h>

#include <cstdlib>
#include <memory>

namespace velka::platform {

std::string capture_backtrace() {
    void* frames[64];
    const int count = ::backtrace(frames, 64);
    // One malloc block holds the array and its strings, so a single free releases both.
    std::unique_ptr<char*, decltype(&std::free)> names(::backtrace_symbols(frames, count),
                                                       &std::free);
    std::string out;
    for (int i = 0; i < count; ++i)
        out += fmt::format("  {:>2}: {}\n", i, names ? names.get()[i] : "?");
    return out;
}

}  // namespace velka::platform
