// The server list as `get_nodes` hands it to the page.

#include "velka/core/servers/node_rows.hpp"

#include <gtest/gtest.h>

#include "record_cases.hpp"

namespace velka::core {
namespace {

using testing::check;
using testing::RecordCase;
using testing::via;

const auto nodes =
    via<api::NodesResponse>([](api::NodesResponse r) { return to_node_rows(r.nodes); });

TEST(NodeRows, DefaultsDroppedKeysAndDecodeErrors) {
    const RecordCase cases[] = {
        {"defaults of a node", nodes, R"({"nodes":[{"code":"de","name":"D"}]})",
         R"([{"code":"de","name":"D","flag":"","count":0}])"},
        {"online dropped", nodes,
         R"({"nodes":[{"code":"de","name":"X","online":null},)"
         R"({"code":"auto","name":"A","flag":"🇩🇪","online":5,"count":3}]})",
         R"([{"code":"de","name":"X","flag":"","count":0},)"
         R"({"code":"auto","name":"A","flag":"🇩🇪","count":3}])"},
        {"boolean online", nodes, R"({"nodes":[{"code":"de","name":"X","online":true}]})",
         "ERR invalid type: boolean"},
        {"fractional count", nodes, R"({"nodes":[{"code":"de","name":"X","count":1.5}]})",
         "ERR invalid type: floating point"},
        {"one node without name", nodes, R"({"nodes":[{"code":"de","name":"X"},{"code":"nl"}]})",
         "ERR missing field `name`"},
        {"no nodes", nodes, "{}", "[]"},
        {"null nodes", nodes, R"({"nodes":null})", "ERR invalid type: null"},
    };
    for (const RecordCase& c : cases) check(c);
}

}  // namespace
}  // namespace velka::core
