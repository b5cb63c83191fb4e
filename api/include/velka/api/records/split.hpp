#pragma once

// The split-tunnelling rules the front end composes (the content of `split.json`, or the
// `splitJson` argument of `vpn_connect`).

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "velka/common/json.hpp"

namespace velka::api {

namespace json = common::json;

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

}  // namespace velka::api
