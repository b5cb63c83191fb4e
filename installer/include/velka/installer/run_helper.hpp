#pragma once

// velka-vpn-install-update --package P --signature S --version V
//
// The root helper's whole run, called by its main: checks that it runs as root, takes the user
// who asked from PKEXEC_UID (pkexec sets it; root itself when run directly), drops its whole
// environment for the few variables dpkg needs, reads the command line, lets the main fill in the
// places it installs with (the key, the staging folder, a private dpkg root), and installs.
//
// Two mains call it: the shipped program, whose places are fixed and whose key is compiled in,
// and a test build (tests/fixtures, never packaged) that takes its own from the test's
// environment, read before this call drops it.
//
// Exit statuses: 0 installed, 2 usage, 3 refused, 4 dpkg failed, each failure with one line
// "error: {text}" on standard error.

#include <expected>
#include <functional>
#include <span>
#include <string_view>

#include "velka/installer/install_update.hpp"

namespace velka::installer {

// Fills the key, staging folder and dpkg root of `setup`, or refuses. Called once the command line
// has been read, in the helper's fixed environment.
using PlaceFiller = std::function<std::expected<void, HelperFailure>(HelperSetup& setup)>;

// `args` are the program's arguments without its name. Returns the exit status.
int run_helper(std::span<const std::string_view> args, const PlaceFiller& fill_places);

}  // namespace velka::installer
