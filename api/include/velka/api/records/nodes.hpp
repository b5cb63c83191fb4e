/*
 * Plain value records for two replies, the server list and the latency-probe endpoints, each
 * wrapping a vector of rows. A row keeps its data in ordinary members, and its `json_fields` table
 * ties JSON keys to those members by pointer, so the shared JSON code needs no hand-written parser
 * here. The rows are declared before the replies that hold them, and members before the table that
 * names them, because both need the earlier declaration.
 */
#pragma once

// The backend's server list and the endpoints the client probes for each server's latency.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "velka/common/json.hpp"

namespace velka::api {

namespace json = common::json;

// Its snake_case form, without `online`, is a row of the `get_nodes` answer.
struct Node {
    std::string code;
    std::string name;
    std::string flag;
    // Optional so that a reported 0 stays distinct from no figure; `count` makes no such
    // distinction, since a missing key leaves it 0.
    std::optional<std::int64_t> online;
    std::int64_t count = 0;

    bool operator==(const Node&) const = default;
    static constexpr std::string_view json_name = "Node";
    // `json::omit` affects the snake_case form alone: `online` is still read from the backend's
    // reply.
    static constexpr auto json_fields =
        std::make_tuple(json::field("code", &Node::code), json::field("name", &Node::name),
                        json::field("flag", &Node::flag, json::defaulted),
                        json::field("online", &Node::online).snake(json::omit),
                        json::field("count", &Node::count, json::defaulted));
};

// The reply of GET /nodes.
struct NodesResponse {
    std::vector<Node> nodes;

    bool operator==(const NodesResponse&) const = default;
    static constexpr std::string_view json_name = "NodesResponse";
    static constexpr auto json_fields =
        std::make_tuple(json::field("nodes", &NodesResponse::nodes, json::defaulted));
};

struct PingTarget {
    std::string code;
    std::string host;
    // The type limits this to 0..65535. The 0 is just the C++ starting value, as the table gives
    // `port` no `json::defaulted`.
    std::uint16_t port = 0;

    bool operator==(const PingTarget&) const = default;
    static constexpr std::string_view json_name = "PingTarget";
    static constexpr auto json_fields = std::make_tuple(json::field("code", &PingTarget::code),
                                                        json::field("host", &PingTarget::host),
                                                        json::field("port", &PingTarget::port));
};

// The reply of GET /nodes/ping-targets.
struct PingTargetsResponse {
    std::vector<PingTarget> targets;

    bool operator==(const PingTargetsResponse&) const = default;
    static constexpr std::string_view json_name = "PingTargetsResponse";
    static constexpr auto json_fields =
        std::make_tuple(json::field("targets", &PingTargetsResponse::targets, json::defaulted));
};

}  // namespace velka::api
