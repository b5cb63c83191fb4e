/*
 * Runs a function on a new thread with a chosen stack size and waits for it to end, so the caller
 * sees a plain blocking call.
 */
#include "velka/platform/threads.hpp"

#include <pthread.h>

namespace velka::platform {

std::expected<void, std::error_code> run_with_stack_size(std::size_t stack_bytes,
                                                         const std::function<void()>& body) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, stack_bytes);
    pthread_t thread;
    auto start = [](void* data) -> void* {
        (*static_cast<const std::function<void()>*>(data))();
        return nullptr;
    };
    // The thread gets only a pointer to `body`; the join below keeps the caller's object alive
    // while it is used. pthread_create returns its error number instead of setting errno.
    const int created =
        pthread_create(&thread, &attr, start, const_cast<std::function<void()>*>(&body));
    pthread_attr_destroy(&attr);
    if (created != 0) return std::unexpected(std::error_code(created, std::system_category()));
    pthread_join(thread, nullptr);
    return {};
}

}  // namespace velka::platform
