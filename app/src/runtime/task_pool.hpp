#pragma once

// The client's asynchronous runtime: a fixed pool of worker threads for command tasks and the
// background loops (some of which never return, so the pool is generous).

// A standard header first: Asio picks its aligned allocator by a libstdc++ macro, and a unit that
// included Asio before any standard header would pair allocations and frees differently.
// clang-format off
#include <functional>
#include <asio/thread_pool.hpp>
// clang-format on

#include "velka/core/app_handle.hpp"

namespace velka::app {

class TaskPool final : public core::TaskRunner {
  public:
    explicit TaskPool(std::size_t threads = 16) : pool_(threads) {}
    // A job that throws is reported as a panic; the pool goes on.
    void spawn(std::function<void()> job) override;

  private:
    asio::thread_pool pool_;
};

}  // namespace velka::app
