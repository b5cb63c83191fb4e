#pragma once

// What the test drivers (velka-invoke, and the shell's test program velka_vpn_probed) take from
// the environment to reach a loopback backend instead of the build's; built with the tests only,
// so no variable can unpin or redirect the shipped client:
//   VELKA_INVOKE_BRAND_FILE   a branding TOML file used instead of the compiled-in one
//   VELKA_INVOKE_TRUST_PEM    a PEM file of trust anchors used instead of the compiled-in roots
//   VELKA_INVOKE_CONNECT_TO   comma-separated HOST:PORT:CONNECT-HOST:CONNECT-PORT entries
//   VELKA_INVOKE_TIMEOUTS_MS  "CONNECT,REQUEST" time-outs of backend requests
//   VELKA_INVOKE_SPEEDTEST_LATENCY_URL   the speed test's latency address
//   VELKA_INVOKE_TUNNEL_PING_TARGETS     "HOST:PORT;..." resolvers of the tunnel ping
//   VELKA_INVOKE_SPEEDTEST_TRUST_PEM     a PEM file the speed test's proxy client trusts
//   VELKA_INVOKE_SPEEDTEST_FILE_URLS     "URL,URL" the speed test's two download files

#include <expected>
#include <string>

#include "velka/core/app_state.hpp"

namespace velka::core {

// The application state's options the environment names (the build's where it names none); the
// error names the variable and what is wrong with it.
std::expected<AppStateOptions, std::string> state_options_from_environment();

// Sets the speed test's options the environment names over the build's settings.
std::expected<void, std::string> speedtest_options_from_environment();

}  // namespace velka::core
