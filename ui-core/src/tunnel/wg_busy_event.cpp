/*
 * Builds the JSON of the "wg:busy" event and emits it; an unknown holder label is written as null,
 * so the object has the same three keys each time.
 */
#include "velka/core/tunnel/wg_busy_event.hpp"

#include "velka/common/json_writer.hpp"
#include "velka/core/app_handle.hpp"

namespace velka::core {

void emit_wg_busy(AppHandle& app, const std::optional<std::string>& holder_label, bool holder_stale,
                  std::int64_t free_in_sec) {
    common::json::Writer w;
    w.begin_object();
    w.key("holderLabel");
    if (holder_label)
        w.string(*holder_label);
    else
        w.null();
    w.key("holderStale");
    w.boolean(holder_stale);
    w.key("freeInSec");
    w.i64(free_in_sec);
    w.end_object();
    app.events.emit("wg:busy", w.take());
}

}  // namespace velka::core
