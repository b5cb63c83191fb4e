/*
 * Builds the script for one event, for example window.__velka_emit?.("ready",{"a":1}); the `?.`
 * makes the call do nothing while the page has not defined that function.
 */
#include "page/events.hpp"

#include "velka/common/json_value.hpp"
#include "velka/common/json_writer.hpp"

namespace velka::app {

std::optional<std::string> event_script(std::string_view name, std::string_view payload_json) {
    std::string script = "window.__velka_emit?.(";
    common::json::append_quoted(script, name);
    if (!payload_json.empty()) {
        auto payload = common::json::parse_value(payload_json);
        if (!payload) return std::nullopt;
        script += ',';
        script += common::json::to_string(*payload);
    }
    script += ')';
    return script;
}

}  // namespace velka::app
