#pragma once

// The form in which `get_nodes` hands the backend's server list to the page, and the names its
// locations are shown by outside the list.

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velka/api/records/nodes.hpp"
#include "velka/common/json.hpp"

namespace velka::core {

// One element of the `get_nodes` answer.
using NodeRow = common::json::SnakeCase<api::Node>;

// Every node becomes a row, in the reply's order; `online` is dropped.
std::vector<NodeRow> to_node_rows(std::vector<api::Node> nodes);

// A location's name as it is shown beside its flag: the backend's name without flag symbols and
// without the first own-location mark "(твой)", blanks collapsed.
std::string location_display_name(std::string_view backend_name);

// The listed locations by code: the name as shown and the flag.
std::map<std::string, std::pair<std::string, std::string>> location_names(
    const std::vector<api::Node>& nodes);

}  // namespace velka::core
