#pragma once

// Test-only driver of the page, built only with the tests and active only when VELKA_TEST_PROBE
// names a file of steps. Once the page has loaded (its load event: its scripts have run), it runs
// the steps in order, one per line, and prints "probe <label> ok <JSON>" or
// "probe <label> error <text>" on standard output:
//     eval LABEL BODY   BODY is the body of an async function run in the page; its result
//     load URL          loads URL, past the navigation rules, and waits until it has loaded
//     await PATH        waits until the file PATH exists (the test takes a screenshot meanwhile)
//     menu ID           picks the tray menu's item ID, as a click on it would
// and "probe done" at the end.

#include <functional>
#include <string_view>

namespace velka::app {

class MainWindow;

void start_test_probe(MainWindow& window, std::function<void(std::string_view)> on_tray_menu);

}  // namespace velka::app
