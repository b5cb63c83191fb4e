#pragma once

// The end-to-end tests' driver of the page, attached to the shell by the test-only program
// velka_vpn_probed (never part of velka_vpn). It reads steps from the file VELKA_TEST_PROBE names
// and, once the page has loaded (its load event: its scripts have run), runs them in order, one per
// line, printing "probe <label> ok <JSON>" or "probe <label> error <text>" on standard output:
//     eval LABEL BODY   BODY is the body of an async function run in the page; its result
//     load URL          loads URL, past the shell's navigation rules, and waits until it has loaded
//     await PATH        waits until the file PATH exists (the test takes a screenshot meanwhile)
//     menu ID           picks the tray menu's item ID, as a click on it would
//     tray true|false   waits until the shell sees a tray on the desktop, or none
// and "probe done" at the end.

#include "gtk/run_app.hpp"

namespace velka::app {

void attach_test_probe(const StartedShell& shell);

}  // namespace velka::app
