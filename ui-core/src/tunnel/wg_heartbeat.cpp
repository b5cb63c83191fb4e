#include "velka/core/tunnel/wg_heartbeat.hpp"

#include <thread>

#include "velka/api/requests/wg_session.hpp"
#include "velka/common/log_store.hpp"
#include "velka/core/tunnel/wg_busy_event.hpp"

namespace velka::core {
namespace {

bool still_current(const WgHeartbeat& hb) {
    return hb.wg_generation->load() == hb.generation;
}

}  // namespace

void wg_heartbeat_task(AppHandle app, WgHeartbeat hb) {
    for (;;) {
        std::this_thread::sleep_for(hb.options.period);
        if (!still_current(hb)) return;
        const auto reply = api::api_wg_heartbeat(hb.client, hb.token, hb.user_service_id);
        // No answer, and every status but 409 (401 included), just means: try again next cycle.
        if (!reply || *reply != api::StatusClass::Conflict) continue;

        // A 409 to a request sent before a release or a new acquire must leave the new tunnel be.
        if (!still_current(hb)) return;
        common::write_log_line("app", "wg: lock lost — evicted by another device");
        emit_wg_busy(app, std::nullopt, false, 0);
        (void)pipe_request_timeout(common::Request{common::Request::Disconnect{}}, hb.options.pipe);
        hb.wg_generation->fetch_add(1);
        {
            std::lock_guard lock(hb.wg_lock->mutex);
            hb.wg_lock->lock.held = false;
        }
        return;
    }
}

void spawn_wg_heartbeat(AppHandle& app, WgHeartbeat hb) {
    app.tasks.spawn([app, hb = std::move(hb)]() mutable { wg_heartbeat_task(app, std::move(hb)); });
}

}  // namespace velka::core
