#pragma once

// `split.json`: the split-tunnelling rules the page composes, and their text read back, which the
// connect prefers to the rules the page sends (the command save_split_config writes it).

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "velka/common/json.hpp"

namespace velka::core {

namespace json = common::json;

// The rules (the file's content, or the `splitJson` argument of `vpn_connect`).
struct SplitRules {
    // "exclude", "include" or "antifilter"; any other text is left to the rule applier.
    std::string mode;
    std::vector<std::string> domains;
    std::vector<std::string> ips;
    std::vector<std::string> apps;
    // A user-supplied remote rule set, sent only in the "antifilter" mode.
    std::optional<std::string> antifilter_url;

    bool operator==(const SplitRules&) const = default;
    static constexpr std::string_view json_name = "SplitRules";
    static constexpr auto json_fields =
        std::make_tuple(json::field("mode", &SplitRules::mode, json::defaulted),
                        json::field("domains", &SplitRules::domains, json::defaulted),
                        json::field("ips", &SplitRules::ips, json::defaulted),
                        json::field("apps", &SplitRules::apps, json::defaulted),
                        json::field("antifilter_url", &SplitRules::antifilter_url));
};

// The file's text trimmed of Unicode white space; none when the file is missing, unreadable, not
// UTF-8, or trims to nothing, "null" or "off" (exactly).
std::optional<std::string> read_split_config();

}  // namespace velka::core
