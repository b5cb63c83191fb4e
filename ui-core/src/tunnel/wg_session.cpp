/*
 * Records that this client holds the wg lock and starts its heartbeat, or gives the lock up again.
 * Both steps advance a shared generation; a heartbeat keeps the number it was started with and
 * ends once the two differ.
 */
#include "velka/core/tunnel/wg_session.hpp"

#include <fmt/format.h>

#include <utility>

#include "velka/api/requests/wg_session.hpp"
#include "velka/common/log_store.hpp"
#include "velka/core/app_handle.hpp"
#include "velka/core/tunnel/wg_heartbeat.hpp"

namespace velka::core {

std::uint64_t advance_wg_generation(std::atomic<std::uint64_t>& counter, WgLockCell& cell) {
    std::uint64_t now = 0;
    {
        // Under the cell's mutex, so that a heartbeat between its check and its wait still hears.
        std::lock_guard lock(cell.mutex);
        // fetch_add returns the old value: a counter at 4 goes to 5, and 5 is returned.
        now = counter.fetch_add(1) + 1;
    }
    cell.generation_changed.notify_all();
    return now;
}

void release_wg_lock(AppState& state) {
    // Comes first, so that a heartbeat refused during the release finds itself outdated and leaves
    // the tunnel alone.
    advance_wg_generation(*state.wg_generation, *state.wg_lock);
    WgLock was;
    {
        std::lock_guard lock(state.wg_lock->mutex);
        // Taken and cleared in one step, so two releases at once send a single request.
        was = std::exchange(state.wg_lock->lock, WgLock{});
    }
    if (!was.held) return;
    auto token = api::session_token(state.api, state.session);
    if (!token) return;
    api::api_wg_release(state.api, *token, was.user_service_id.value_or(0));
}

void hold_wg_lock(AppHandle& app, std::string token, std::int64_t user_service_id) {
    AppState& state = app.state;
    {
        std::lock_guard lock(state.wg_lock->mutex);
        state.wg_lock->lock = WgLock{.held = true, .user_service_id = user_service_id};
    }
    const std::uint64_t generation = advance_wg_generation(*state.wg_generation, *state.wg_lock);
    WgHeartbeat hb{.client = state.api,
                   .token = std::move(token),
                   .user_service_id = user_service_id,
                   .generation = generation,
                   .wg_generation = state.wg_generation,
                   .wg_lock = state.wg_lock};
    hb.options.period = state.tunnel_links.heartbeat_period;
    hb.options.pipe = state.tunnel_links.pipe;
    spawn_wg_heartbeat(app, std::move(hb));
    common::write_log_line("app", fmt::format("wg: lock acquired (usid={})", user_service_id));
}

}  // namespace velka::core
