#pragma once

// The client's asynchronous runtime: a fixed pool of worker threads for command tasks, the tray's
// animation and the WireGuard heartbeat (the client's other background work has threads of its
// own, core::BackgroundWork). Asio stays inside task_pool.cpp: its headers cost every includer
// seconds of compile time.

#include <cstddef>
#include <functional>
#include <memory>

#include "velka/core/app_handle.hpp"

namespace velka::app {

class TaskPool final : public core::TaskRunner {
  public:
    explicit TaskPool(std::size_t threads = 16);
    ~TaskPool() override;
    // A job that throws is reported as a panic; the pool goes on.
    void spawn(std::function<void()> job) override;

  private:
    struct Pool;
    std::unique_ptr<Pool> pool_;
};

}  // namespace velka::app
