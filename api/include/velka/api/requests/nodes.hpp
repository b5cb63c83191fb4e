#pragma once

// The servers: the list of servers and the endpoints the client probes for each server's latency.
// Each request sends the session token as bearer.

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "velka/api/client.hpp"
#include "velka/api/error.hpp"
#include "velka/api/records/nodes.hpp"

namespace velka::api {

// GET /nodes with "prefer" (an empty one included), "userServiceId" when given and "fresh=1" when
// set.
std::expected<NodesResponse, ApiError> api_nodes(const ApiClient& api, std::string_view token,
                                                 std::optional<std::string_view> prefer,
                                                 std::optional<std::int64_t> user_service_id,
                                                 bool fresh);

// GET /nodes/ping-targets with "prefer" (an empty one included) and "userServiceId" when given.
std::expected<PingTargetsResponse, ApiError> api_ping_targets(
    const ApiClient& api, std::string_view token, std::optional<std::string_view> prefer,
    std::optional<std::int64_t> user_service_id);

}  // namespace velka::api
