// velka_vpn with the page driver of the end-to-end tests: the shipped shell, unchanged, plus the
// probe attached through run_app's start-up seam.

#include "gtk/run_app.hpp"
#include "test_probe.hpp"

int main(int argc, char** argv) {
    return velka::app::run_app(argc, argv, velka::app::attach_test_probe);
}
