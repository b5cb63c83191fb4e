/*
 * Wraps each node in a row of its own, keeping the order.
 */
#include "velka/api/records/nodes.hpp"

#include <utility>

namespace velka::api {

std::vector<NodeRow> to_node_rows(std::vector<Node> nodes) {
    std::vector<NodeRow> rows;
    rows.reserve(nodes.size());
    // `nodes` is this function's own by-value parameter, so its elements can be moved from.
    for (Node& n : nodes) rows.push_back({std::move(n)});
    return rows;
}

}  // namespace velka::api
