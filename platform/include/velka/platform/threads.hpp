#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <system_error>

namespace velka::platform {

// Runs `body` on a thread of its own with a stack of `stack_bytes` and waits for it to end; the
// system's error when no such thread can be made (then `body` has not run).
std::expected<void, std::error_code> run_with_stack_size(std::size_t stack_bytes,
                                                         const std::function<void()>& body);

}  // namespace velka::platform
