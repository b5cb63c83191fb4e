#pragma once

// Renewing the cached tunnel configurations, so that a later connect starts at once and can start
// without the backend: every VLESS service of the account and the one WireGuard entry.

#include <chrono>
#include <functional>

namespace velka::core {

struct AppState;

inline constexpr std::chrono::seconds kConfigRefreshInterval{3600};

// One run: the subscription (fresh), a configuration fetch for each service of category exactly
// "vless" in list order, then the WireGuard entry fetched again with its own server and proto.
// Every failure leaves that entry as it was and is not reported; the busy answer too (no event,
// the tunnel untouched). Writes no log line of its own.
void refresh_config_cache(AppState& state);

// Runs a refresh at once, then again `kConfigRefreshInterval` after each run has ended, until
// `sleep` answers false (the application never does).
void config_cache_refresh_task(AppState& state,
                               const std::function<bool(std::chrono::seconds)>& sleep);

}  // namespace velka::core
