#pragma once

// Keeps the resolver's alternative origins current from the backend's signed endpoint list.

#include <chrono>
#include <functional>

#include "velka/api/client.hpp"

namespace velka::api {

inline constexpr std::chrono::seconds kEndpointsRefreshInterval{86400};

enum class EndpointsRefresh {
    NoList,    // no reply, an error status, or a body without a string "token": nothing logged
    Accepted,  // the list was installed
    Rejected,  // the token failed verification
};

// One fetch of GET /config/endpoints?platform=all, handed to `apply_signed_endpoints`; logs
// "backend: endpoints list accepted" or "... REJECTED (bad signature/exp)".
EndpointsRefresh refresh_endpoints_once(const ApiClient& api);

// Waits `interval`; false ends the task (the application's sleeper never does).
using RefreshSleeper = std::function<bool(std::chrono::seconds interval)>;

// Fetches at once and then once per interval, counted from the end of each fetch.
void refresh_endpoints_task(ApiClient api, const RefreshSleeper& sleep);

}  // namespace velka::api
