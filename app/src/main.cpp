/*
 * Hands the command line to `run_app` and returns its result as the exit code.
 */
#include "gtk/run_app.hpp"

int main(int argc, char** argv) {
    return velka::app::run_app(argc, argv);
}
