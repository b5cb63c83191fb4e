// The server list as `get_nodes` hands it to the page.

#include "velka/core/servers/node_rows.hpp"

#include <gtest/gtest.h>

#include "record_cases.hpp"

namespace velka::core {
namespace {

using testing::check;
using testing::RecordCase;
using testing::via;

// Each case's JSON is decoded as a whole response before `to_node_rows` sees it, so one bad node
// costs the whole list: in "one node without name" the good "de" yields no row either.
const auto nodes =
    via<api::NodesResponse>([](api::NodesResponse r) { return to_node_rows(r.nodes); });

TEST(NodeRows, DefaultsDroppedKeysAndDecodeErrors) {
    // A row always carries a flag and a count, as "" and 0 when the backend left them out, and
    // never `online`, though a wrongly typed `online` is still an error.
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

// Outside the list (the tray, the tunnel's record) a location is named as the list shows it.
TEST(NodeRows, TheNameShownBesideTheFlag) {
    // [the backend's name, the name shown]
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"🇩🇪 Германия", "Германия"},
        {"Германия 🇩🇪", "Германия"},
        {"🇫🇮 Helsinki (твой) AWG", "Helsinki AWG"},
        {"(твой) Нидерланды (твой)", "Нидерланды (твой)"},
        {"  Турция \t\u00a0 2 ", "Турция 2"},
        {"🇩🇪🇳🇱", ""},
        // A lone regional indicator goes too; a neighbouring symbol stays.
        {"🇦 Альфа 🆗", "Альфа 🆗"},
        {"", ""},
    };
    // Only the first "(твой)" goes, so a second one stays in the name. Runs of white space, the
    // no-break space among them, shrink to one space, and none is left at either end.
    for (const auto& [backend, shown] : cases)
        EXPECT_EQ(location_display_name(backend), shown) << backend;
    // The first name carries its flag inside the text as well, so the result must hold the cleaned
    // name beside the flag taken from its own field.
    const std::vector<api::Node> listed = {
        {.code = "de-1", .name = "🇩🇪 Германия", .flag = "🇩🇪", .online = {}, .count = 3},
        {.code = "auto", .name = "Авто", .flag = "", .online = 1, .count = 0}};
    // The map is ordered by code, which puts "auto" before "de-1" although it was listed second.
    EXPECT_EQ(location_names(listed), (std::map<std::string, std::pair<std::string, std::string>>{
                                          {"auto", {"Авто", ""}}, {"de-1", {"Германия", "🇩🇪"}}}));
}

}  // namespace
}  // namespace velka::core
