#pragma once

// The form in which `get_nodes` hands the backend's server list to the page.

#include <vector>

#include "velka/api/records/nodes.hpp"
#include "velka/common/json.hpp"

namespace velka::core {

// One element of the `get_nodes` answer.
using NodeRow = common::json::SnakeCase<api::Node>;

// Every node becomes a row, in the reply's order; `online` is dropped.
std::vector<NodeRow> to_node_rows(std::vector<api::Node> nodes);

}  // namespace velka::core
