#include "runtime/task_pool.hpp"

#include <asio/post.hpp>

#include "runtime/panic_hook.hpp"

namespace velka::app {

void TaskPool::spawn(std::function<void()> job) {
    asio::post(pool_, [job = std::move(job)] { run_reporting_panics("task", job); });
}

}  // namespace velka::app
