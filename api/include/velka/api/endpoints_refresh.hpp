#pragma once

// Keeps the resolver's alternative origins current from the backend's signed endpoint list.

#include <chrono>

#include "velka/api/client.hpp"

namespace velka::api {

// The client's background fetches at once, then this long after each fetch has ended.
inline constexpr std::chrono::seconds kEndpointsRefreshInterval{86400};

enum class EndpointsRefresh {
    NoList,    // no reply, an error status, or a body without a string "token": nothing logged
    Accepted,  // the list was installed
    Rejected,  // the token failed verification
};

// One fetch of GET /config/endpoints?platform=all, handed to `apply_signed_endpoints`; logs
// "backend: endpoints list accepted" or "... REJECTED (bad signature/exp)".
EndpointsRefresh refresh_endpoints_once(const ApiClient& api);

}  // namespace velka::api
