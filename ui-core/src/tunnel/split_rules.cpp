// Split tunnelling: the user's rules and the block-list rule sets written into "route", and the
// cache setting that remote rule sets need in "experimental".

#include <algorithm>
#include <array>

#include "json_edit.hpp"
#include "velka/common/utf8.hpp"
#include "velka/core/tunnel/blocklist.hpp"
#include "velka/core/tunnel/config_edits.hpp"

namespace velka::core {

using namespace json_edit;

namespace {

constexpr std::string_view kUserRuleSetTag = "ru-blocked-custom";
// Used when "route" has no "final" or its value is not text.
constexpr std::string_view kFallbackVpnTag = "VPN-SUB";

// Paths go into the configuration as text; bytes that are not UTF-8 are replaced.
std::string path_text(const std::filesystem::path& path) {
    return common::utf8_lossy(path.native());
}

Value string_array(std::vector<std::string> items) {
    Value::Array out;
    out.reserve(items.size());
    for (std::string& item : items) out.emplace_back(std::move(item));
    return Value(std::move(out));
}

// `list` comes by value so that long lists can be moved in rather than copied.
Value route_rule(std::string_view key, Value list, const std::string& outbound) {
    return ObjectBuilder()
        .add(key, std::move(list))
        .add("action", "route")
        .add("outbound", outbound)
        .build();
}

// `detour` names the outbound that the list is downloaded through; the callers here pass the VPN's
// tag.
Value remote_rule_set(std::string_view tag, const std::string& url, const std::string& detour) {
    return ObjectBuilder()
        .add("type", "remote")
        .add("tag", tag)
        .add("format", "binary")
        .add("url", url)
        .add("download_detour", detour)
        .add("update_interval", "1d")
        .build();
}

}  // namespace

// Works in two stages: first it builds the new rules and rule sets aside and checks the "route"
// section, then it changes the document. Anything that can fail belongs before the first `set`.
// `rules` is taken by value because its lists are moved out.
std::expected<void, std::string> ConfigEditor::apply_split_rules(SplitRules rules,
                                                                 const BlocklistSources& sources) {
    const bool exclude = rules.mode == "exclude";
    const bool antifilter = rules.mode == "antifilter";
    // An unknown mode is a success that changes nothing, and it returns before the document is
    // even looked at.
    if (!exclude && !antifilter && rules.mode != "include") return {};
    // Antifilter goes on with empty lists, since its rules can come from the block-list sources
    // alone.
    if (!antifilter && rules.apps.empty() && rules.domains.empty() && rules.ips.empty()) return {};
    Value* root = document();
    if (!root) return std::unexpected("parse: " + parse_error_);

    const std::string* final_tag = text_of(member(member(root, "route"), "final"));
    // Copied, and read before "final" is overwritten below: afterwards the VPN's tag could no
    // longer be found there.
    const std::string vpn_tag = final_tag ? *final_tag : std::string(kFallbackVpnTag);
    // With "final" at "proxy", exclude sends the listed items to "direct" and leaves the rest on
    // "proxy"; include sends the listed items to "proxy" and the rest to "direct".
    const std::string target = exclude ? std::string("direct") : vpn_tag;

    Value::Array new_rules;
    if (!rules.apps.empty())
        new_rules.push_back(
            route_rule("process_name", string_array(std::move(rules.apps)), target));
    if (!rules.domains.empty())
        new_rules.push_back(
            route_rule("domain_suffix", string_array(std::move(rules.domains)), target));
    if (!rules.ips.empty())
        new_rules.push_back(route_rule("ip_cidr", string_array(std::move(rules.ips)), target));

    Value::Array sets;
    Value::Array tags;
    bool any_remote = false;
    if (antifilter) {
        if (rules.antifilter_url && rules.antifilter_url->starts_with("http")) {
            // The user's own compiled list replaces the block-list sources altogether.
            sets.push_back(remote_rule_set(kUserRuleSetTag, *rules.antifilter_url, vpn_tag));
            tags.emplace_back(kUserRuleSetTag);
            any_remote = true;
        } else {
            for (std::string_view id : enabled_source_ids(sources)) {
                if (rule_set_exists(id)) {
                    sets.push_back(ObjectBuilder()
                                       .add("type", "local")
                                       .add("tag", id)
                                       .add("format", "source")
                                       .add("path", path_text(rule_set_path(id)))
                                       .build());
                } else if (id == "itdog") {
                    // sing-box fetches the compiled list itself until a download succeeds.
                    sets.push_back(remote_rule_set(id, itdog_rule_set_url(), vpn_tag));
                    any_remote = true;
                } else {
                    // A source with neither a local file nor a remote form is left out along with
                    // its tag, so the rule below never names a set that isn't defined.
                    continue;
                }
                tags.emplace_back(id);
            }
        }
        // One rule covers all the sets; with no tags there is no rule, rather than one with an
        // empty list.
        if (!tags.empty()) new_rules.push_back(route_rule("rule_set", Value(tags), vpn_tag));
    }

    // Both failures are found before anything changes, so a failed edit leaves no trace.
    Value* route = member(root, "route");
    if (!route || !route->as_object()) return std::unexpected("no route section");
    if (const Value* existing = route->find("rules"); existing && !existing->as_array())
        return std::unexpected("rules not array");

    // Exclude keeps the delivered "final", as unlisted traffic still goes through the VPN.
    if (!exclude) route->set("final", Value("direct"));
    if (!sets.empty()) {
        // Rule sets already delivered stay, and ours are added after them; a "rule_set" that is
        // missing or not an array is replaced.
        if (Value::Array* existing = array_of(route->find("rule_set"))) {
            for (Value& set : sets) existing->push_back(std::move(set));
        } else {
            route->set("rule_set", Value(std::move(sets)));
        }
    }

    // The delivered routing rules give way to the user's; other actions (sniffing, DNS hijack)
    // stay, sniffing first.
    Value::Array kept;
    if (Value::Array* existing = array_of(route->find("rules"))) {
        for (Value& rule : *existing) {
            const std::string* action = text_of(rule.find("action"));
            // A rule without a text "action" is dropped like a "route" one.
            if (action && *action != "route") kept.push_back(std::move(rule));
        }
    }
    auto sniff = std::ranges::find_if(kept, [](const Value& rule) {
        const std::string* action = text_of(rule.find("action"));
        // Needs no null check: only rules with a text "action" were let into `kept`.
        return *action == "sniff";
    });
    if (sniff == kept.end()) {
        kept.insert(kept.begin(), ObjectBuilder().add("action", "sniff").build());
    } else {
        // Brings the first sniff rule to the front and keeps the order of the others: hijack-dns,
        // sniff, resolve becomes sniff, hijack-dns, resolve.
        std::rotate(kept.begin(), sniff, sniff + 1);
    }
    // The user's rules follow the kept ones in the order built: apps, domains, addresses, then
    // rule sets. sing-box goes through rules from the top, so domain rules rely on the sniffing
    // that precedes them.
    for (Value& rule : new_rules) kept.push_back(std::move(rule));
    route->set("rules", Value(std::move(kept)));

    if (any_remote) {
        Value* experimental = root->find("experimental");
        if (!experimental) experimental = &root->set("experimental", Value(Value::Object{}));
        // An "experimental" of another kind is left untouched, and the cache setting is then not
        // written.
        if (experimental->as_object()) {
            experimental->set(
                "cache_file",
                Value(Value::Object{{"enabled", true}, {"path", path_text(singbox_cache_path())}}));
        }
    }
    mark_written();
    return {};
}

// On failure the caller gets only the error, not the text, so it must keep its own copy if it
// wants to go on without the rules.
std::expected<std::string, std::string> apply_split_rules(std::string text, const SplitRules& rules,
                                                          const BlocklistSources& sources) {
    ConfigEditor editor(std::move(text));
    if (auto applied = editor.apply_split_rules(rules, sources); !applied)
        return std::unexpected(std::move(applied.error()));
    return std::move(editor).text();
}

// Gives the next proxy's tag and leaves `cursor` just past it, so repeated calls walk the list.
// For direct, vless "A", selector, trojan "B", the calls give "A", "B", then nothing.
std::optional<std::string> next_proxy_outbound_tag(std::span<const Value>& cursor) {
    static constexpr std::array<std::string_view, 5> kNotProxies{"dns", "block", "direct",
                                                                 "urltest", "selector"};
    while (!cursor.empty()) {
        const Value& outbound = cursor.front();
        // Advanced before the checks, so a skipped outbound is also consumed and the loop always
        // ends.
        cursor = cursor.subspan(1);
        const std::string* type = text_of(outbound.find("type"));
        // An outbound without a text "type" is not ruled out here; having a text "tag" is enough
        // for it to be returned.
        if (type && std::ranges::find(kNotProxies, *type) != kNotProxies.end()) continue;
        if (const std::string* tag = text_of(outbound.find("tag"))) return *tag;
    }
    return std::nullopt;
}

}  // namespace velka::core
