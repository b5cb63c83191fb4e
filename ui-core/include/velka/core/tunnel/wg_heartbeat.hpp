#pragma once

// While this client holds the backend's WireGuard session, a detached task tells the backend every
// 40 s that the session is in use. A 409 answer means another device took it over: the task
// tears the tunnel down, tells the page with "wg:busy", clears the lock and ends.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "velka/api/client.hpp"
#include "velka/core/app_handle.hpp"
#include "velka/core/app_state.hpp"
#include "velka/core/service_link/pipe_client.hpp"

namespace velka::core {

struct WgHeartbeatOptions {
    std::chrono::milliseconds period{40000};
    PipeClientOptions pipe{};
};

struct WgHeartbeat {
    api::ApiClient client;
    std::string token;  // the token of the acquire; never renewed by the task
    std::int64_t user_service_id = 0;
    std::uint64_t generation = 0;  // the counter's value right after the acquire's increment
    std::shared_ptr<std::atomic<std::uint64_t>> wg_generation;
    std::shared_ptr<WgLockCell> wg_lock;
    WgHeartbeatOptions options{};
};

// Runs until the generation counter no longer holds `hb.generation`.
void wg_heartbeat_task(AppHandle app, WgHeartbeat hb);

// Starts `wg_heartbeat_task` on the application's runtime and returns at once.
void spawn_wg_heartbeat(AppHandle& app, WgHeartbeat hb);

}  // namespace velka::core
