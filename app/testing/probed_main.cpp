// velka_vpn with the page driver of the end-to-end tests: the shipped shell, unchanged, plus the
// probe attached through run_app's start-up seam, VELKA_TEST_INSTALLER (an absolute program run
// with --package P --signature S --version V) in place of the update installer, and the test
// drivers' variables of test_overrides.hpp (a loopback backend, its branding and roots, the
// server check's hosts).

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "gtk/run_app.hpp"
#include "test_overrides.hpp"
#include "test_probe.hpp"
#include "velka/core/updates/update_installer.hpp"
#include "velka/platform/process.hpp"

int main(int argc, char** argv) {
    std::shared_ptr<velka::core::UpdateInstaller> installer;
    if (const char* program = std::getenv("VELKA_TEST_INSTALLER"); program && program[0] == '/')
        installer =
            velka::core::make_program_installer(program, velka::platform::system_process_runner());
    auto options = velka::core::state_options_from_environment();
    auto speedtest = velka::core::speedtest_options_from_environment();
    if (!options || !speedtest) {
        std::fprintf(stderr, "velka_vpn_probed: %s\n",
                     (options ? speedtest.error() : options.error()).c_str());
        return 2;
    }
    return velka::app::run_app(argc, argv, velka::app::attach_test_probe, std::move(installer),
                               *options);
}
