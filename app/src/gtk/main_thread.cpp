/*
 * Passes closures through GLib's C callbacks: each is boxed on the heap, called through a
 * `gpointer` and deleted by GLib's destroy notify.
 */
#include "gtk/main_thread.hpp"

#include <glib.h>

namespace velka::app {

void run_on_main(std::function<void()> job) {
    auto* boxed = new std::function<void()>(std::move(job));
    // A caller that already owns the default context has the job run inside this call, before it
    // returns.
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

void repeat_on_main(std::chrono::milliseconds period, std::function<bool()> tick) {
    run_on_main([period, tick = std::move(tick)]() mutable {
        // The first tick runs before any timer exists, so a false answer here leaves nothing to
        // remove.
        if (!tick()) return;
        auto* boxed = new std::function<bool()>(std::move(tick));
        g_timeout_add_full(
            G_PRIORITY_DEFAULT, static_cast<guint>(period.count()),
            [](gpointer data) -> gboolean {
                return (*static_cast<std::function<bool()>*>(data))() ? G_SOURCE_CONTINUE
                                                                      : G_SOURCE_REMOVE;
            },
            boxed, [](gpointer data) { delete static_cast<std::function<bool()>*>(data); });
    });
}

}  // namespace velka::app
