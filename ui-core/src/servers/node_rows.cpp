#include "velka/core/servers/node_rows.hpp"

#include <utility>

namespace velka::core {

std::vector<NodeRow> to_node_rows(std::vector<api::Node> nodes) {
    std::vector<NodeRow> rows;
    rows.reserve(nodes.size());
    for (api::Node& n : nodes) rows.push_back({std::move(n)});
    return rows;
}

}  // namespace velka::core
