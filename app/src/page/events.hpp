#pragma once

// Events from the core to the page: one script call per event in the page's main world.

#include <optional>
#include <string>
#include <string_view>

namespace velka::app {

// `window.__velka_emit?.("<name>", <payload>)`, the payload left out when `payload_json` is empty.
// The payload is re-encoded from its parsed form, so the script only ever holds the name as a
// string literal and a JSON value; a payload that is not JSON gives nothing.
std::optional<std::string> event_script(std::string_view name, std::string_view payload_json);

}  // namespace velka::app
