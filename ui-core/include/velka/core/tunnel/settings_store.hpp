#pragma once

// settings.json: the tunnel settings the connect reads (kill switch, MTU, keepalive).

#include <expected>
#include <string>

#include "velka/api/records/local.hpp"

namespace velka::core {

// The stored settings; a missing file, or one that does not decode, gives the defaults (no kill
// switch, no MTU, no keepalive). A file that is there but cannot be read (no access, not a
// regular file, far too large) is an error naming why: reading it as the defaults would turn a
// kill switch the user turned on off without a word. Logs nothing.
std::expected<api::Settings, std::string> load_settings();

// Writes the settings as compact JSON, replacing the file whole. The error is the system's text.
std::expected<void, std::string> save_settings(const api::Settings& settings);

}  // namespace velka::core
