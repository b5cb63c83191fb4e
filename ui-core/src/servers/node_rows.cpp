/*
 * Turns the backend's nodes into rows for the page and cleans their names for display.
 * location_names applies the same cleaning to a whole list, giving a map from code to name and
 * flag.
 */
#include "velka/core/servers/node_rows.hpp"

#include <utility>

#include "velka/common/white_space.hpp"

namespace velka::core {
namespace {

constexpr std::string_view kOwnMark = "(твой)";
// A flag is two regional indicator symbols, U+1F1E6 to U+1F1FF: F0 9F 87 A6 to F0 9F 87 BF.
constexpr std::string_view kIndicatorLead = "\xF0\x9F\x87";

// Needs at <= text.size(), as substr throws beyond it. A sequence cut off before its fourth byte
// is not an indicator.
bool indicator_at(std::string_view text, std::size_t at) {
    if (text.substr(at, kIndicatorLead.size()) != kIndicatorLead) return false;
    const std::size_t last = at + kIndicatorLead.size();
    if (last >= text.size()) return false;
    const auto c = static_cast<unsigned char>(text[last]);
    return c >= 0xA6 && c <= 0xBF;
}

}  // namespace

std::vector<NodeRow> to_node_rows(std::vector<api::Node> nodes) {
    std::vector<NodeRow> rows;
    rows.reserve(nodes.size());
    for (api::Node& n : nodes) rows.push_back({std::move(n)});
    return rows;
}

std::string location_display_name(std::string_view backend_name) {
    std::string flagless;
    flagless.reserve(backend_name.size());
    for (std::size_t at = 0; at < backend_name.size();) {
        if (indicator_at(backend_name, at)) {
            // Skips one four-byte indicator, so a flag takes two turns and a lone indicator is
            // dropped too.
            at += kIndicatorLead.size() + 1;
        } else {
            flagless += backend_name[at++];
        }
    }
    std::string text = common::collapse_white_space(flagless);
    // The first own mark, with the blanks beside it, becomes one blank.
    if (auto mark = text.find(kOwnMark); mark != std::string::npos) {
        // Offsets are in bytes. In "Berlin (твой) 2" the mark spans 7 to 17; the blanks widen it
        // to 6 to 18, and one blank in its place gives "Berlin 2".
        std::size_t end = mark + kOwnMark.size();
        if (end < text.size() && text[end] == ' ') ++end;
        if (mark > 0 && text[mark - 1] == ' ') --mark;
        text.replace(mark, end - mark, " ");
    }
    return common::collapse_white_space(text);
}

std::map<std::string, std::pair<std::string, std::string>> location_names(
    const std::vector<api::Node>& nodes) {
    std::map<std::string, std::pair<std::string, std::string>> names;
    for (const api::Node& node : nodes)
        names[node.code] = {location_display_name(node.name), node.flag};
    return names;
}

}  // namespace velka::core
