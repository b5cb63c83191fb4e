#pragma once

// Absolute URLs as the client checks them before handing them on.

#include <optional>
#include <string>
#include <string_view>

namespace velka::api {

struct ParsedUrl {
    std::string scheme;      // lower case
    std::string serialized;  // the normalised text, as the parser writes it back
};

// Parses an absolute URL of the form "scheme://authority/path?query#fragment", any scheme; nothing
// when the text is not one (also for a text that holds a NUL or blanks, or has no "//" part).
std::optional<ParsedUrl> parse_url(std::string_view text);

}  // namespace velka::api
