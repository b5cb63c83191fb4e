#pragma once

// settings.json: the tunnel settings the connect reads (kill switch, MTU, keepalive).

#include <expected>
#include <string>

#include "velka/api/records/local.hpp"

namespace velka::core {

// The stored settings; a missing, unreadable or malformed file gives the defaults (no kill
// switch, no MTU, no keepalive). Never fails and logs nothing.
api::Settings load_settings();

// Writes the settings as compact JSON, replacing the file whole. The error is the system's text.
std::expected<void, std::string> save_settings(const api::Settings& settings);

}  // namespace velka::core
