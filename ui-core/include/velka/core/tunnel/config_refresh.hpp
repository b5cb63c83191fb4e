#pragma once

// Renewing the cached tunnel configurations, so that a later connect starts at once and can start
// without the backend: every VLESS service of the account and the one WireGuard entry.

#include <chrono>

namespace velka::core {

struct AppState;

// The background runs it at once, then this long after each run has ended.
inline constexpr std::chrono::seconds kConfigRefreshInterval{3600};

// One run: the subscription (fresh), a configuration fetch for each service of category exactly
// "vless" in list order, then the WireGuard entry fetched again with its own server and proto.
// Every failure leaves that entry as it was and is not reported; the busy answer too (no event,
// the tunnel untouched). Writes no log line of its own.
void refresh_config_cache(AppState& state);

}  // namespace velka::core
