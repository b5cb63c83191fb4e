#pragma once

// "wg:busy": another device holds the WireGuard session; the page shows the other-device overlay.

#include <cstdint>
#include <optional>
#include <string>

namespace velka::core {

struct AppHandle;

// Emits {"holderLabel": label or null, "holderStale": stale, "freeInSec": seconds} to every
// window; a failure to deliver is dropped.
void emit_wg_busy(AppHandle& app, const std::optional<std::string>& holder_label, bool holder_stale,
                  std::int64_t free_in_sec);

}  // namespace velka::core
