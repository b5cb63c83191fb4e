#pragma once

// The client's asynchronous runtime: a fixed pool of worker threads for command tasks and the
// background loops (some of which never return, so the pool is generous).

#include <asio/thread_pool.hpp>
#include <functional>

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
