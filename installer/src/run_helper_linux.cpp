/*
 * Carries the root helper from its privilege check to its exit status. run_helper collects the
 * invoking user, the parsed request and the places in turn, then calls install_update; a failed
 * step goes through fail, which prints it and gives the exit code, and nothing later runs.
 * PKEXEC_UID has to be read before fixed_environment clears the variables.
 */
#include "velka/installer/run_helper.hpp"

#include <fmt/format.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <string>

namespace velka::installer {
namespace {

int fail(const HelperFailure& failure) {
    std::fprintf(stderr, "error: %s\n", failure.text.c_str());
    return static_cast<int>(failure.exit);
}

// The user pkexec ran this for; root itself when run directly.
std::expected<platform::UserId, HelperFailure> invoking_user() {
    const char* value = std::getenv("PKEXEC_UID");
    const std::string_view text = value == nullptr ? std::string_view() : value;
    if (text.empty()) return ::getuid();
    platform::UserId uid = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), uid);
    // The number must fill the whole text: for "1000x" parsing stops at the "x", and the value is
    // refused instead of being taken as 1000.
    if (ec != std::errc() || end != text.data() + text.size())
        return std::unexpected(
            HelperFailure{HelperExit::Refused, fmt::format("недопустимый PKEXEC_UID: {}", text)});
    return uid;
}

// Only the variables dpkg and its maintainer scripts need, whatever the caller had.
void fixed_environment() {
    ::clearenv();
    ::setenv("PATH", "/usr/sbin:/usr/bin:/sbin:/bin", 1);
    ::setenv("DEBIAN_FRONTEND", "noninteractive", 1);
    ::umask(022);
}

}  // namespace

int run_helper(std::span<const std::string_view> args, const PlaceFiller& fill_places) {
    if (::geteuid() != 0) return fail({HelperExit::Refused, "нужны права root"});
    HelperSetup setup;
    auto user = invoking_user();
    if (!user) return fail(user.error());
    setup.invoking_user = *user;
    fixed_environment();

    // Parsed before the places are filled, so a usage fault returns without calling fill_places.
    auto request = parse_update_request(args);
    if (!request) return fail({HelperExit::Usage, request.error()});
    if (auto placed = fill_places(setup); !placed) return fail(placed.error());
    if (auto done = install_update(*request, setup); !done) return fail(done.error());
    return static_cast<int>(HelperExit::Installed);
}

}  // namespace velka::installer
