/*
 * Fetches the node list and the ping targets with the caller's token. Both take an optional
 * preference and service id and put them in the query string, handing the optionals to Query
 * unchanged.
 */
#include "velka/api/requests/nodes.hpp"

#include "velka/api/request_frame.hpp"

namespace velka::api {

// The preference reaches the query without passing through non_empty, so an empty one is handed
// over as a present value.
std::expected<NodesResponse, ApiError> api_nodes(const ApiClient& api, std::string_view token,
                                                 std::optional<std::string_view> prefer,
                                                 std::optional<std::int64_t> user_service_id,
                                                 bool fresh) {
    return fetch<NodesResponse>(api, get_request(Query("/nodes")
                                                     .text("prefer", prefer)
                                                     .number("userServiceId", user_service_id)
                                                     .flag("fresh", fresh),
                                                 token));
}

// Takes the same two selectors as api_nodes but has no fresh flag, so a caller cannot ask for
// fresh data here.
std::expected<PingTargetsResponse, ApiError> api_ping_targets(
    const ApiClient& api, std::string_view token, std::optional<std::string_view> prefer,
    std::optional<std::int64_t> user_service_id) {
    return fetch<PingTargetsResponse>(api,
                                      get_request(Query("/nodes/ping-targets")
                                                      .text("prefer", prefer)
                                                      .number("userServiceId", user_service_id),
                                                  token));
}

}  // namespace velka::api
