#pragma once

// This client's record of the backend's WireGuard session lock: taking it after a WireGuard
// connect, giving it back, and the generation counter that tells a heartbeat it is superseded.
//
// The record (`AppState::wg_lock`) is locked only to read and change its fields, never across a
// request or a pipe wait. Nothing here reports a failure: a release that does not reach the
// backend leaves the session to the backend's own expiry.

#include <atomic>
#include <cstdint>
#include <string>

#include "velka/core/app_state.hpp"

namespace velka::core {

struct AppHandle;

// Adds one to the counter and wakes every heartbeat waiting on `cell`; gives the new value.
std::uint64_t advance_wg_generation(std::atomic<std::uint64_t>& counter, WgLockCell& cell);

// Counter +1 (a running heartbeat ends), record cleared; then, when it was held, the release
// request with the session token (a silent sign-in when the slot is empty). Nothing is logged.
void release_wg_lock(AppState& state);

// Records the session the backend granted under `user_service_id`, moves the counter on and
// starts the heartbeat with the new value and `token`.
void hold_wg_lock(AppHandle& app, std::string token, std::int64_t user_service_id);

}  // namespace velka::core
