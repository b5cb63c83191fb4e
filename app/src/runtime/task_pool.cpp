// The own header first: it brings standard headers, and Asio picks its aligned allocator by a
// libstdc++ macro, so a unit that included Asio before any standard header would pair
// allocations and frees differently.
#include "runtime/task_pool.hpp"

#include <asio/post.hpp>
#include <asio/thread_pool.hpp>

#include "runtime/panic_hook.hpp"

namespace velka::app {

struct TaskPool::Pool {
    asio::thread_pool threads;
};

TaskPool::TaskPool(std::size_t threads) : pool_(std::make_unique<Pool>(threads)) {}

TaskPool::~TaskPool() = default;

void TaskPool::spawn(std::function<void()> job) {
    asio::post(pool_->threads, [job = std::move(job)] { run_reporting_panics("task", job); });
}

}  // namespace velka::app
