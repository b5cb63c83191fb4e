// velka-vpn-install-update --package P --signature S --version V
//
// Started by the client through pkexec to install a signed update of velka-vpn. Exit statuses: 0
// installed, 2 usage, 3 refused, 4 dpkg failed, each failure with one line "error: {text}" on
// standard error. The shipped program takes nothing from its environment but PKEXEC_UID, which
// pkexec sets; the test build (VELKA_INSTALL_UPDATE_TEST_HOOKS) also takes its key file, staging
// folder and dpkg root from VELKA_TEST_UPDATE_KEY, VELKA_TEST_STAGING_DIR and VELKA_TEST_DPKG_ROOT.

#include <fmt/format.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "velka/installer/install_update.hpp"
#include "velka/platform/files.hpp"
#include "velka/platform/paths.hpp"

namespace {

using velka::installer::HelperExit;
using velka::installer::HelperFailure;

[[noreturn]] void fail(const HelperFailure& failure) {
    std::fprintf(stderr, "error: %s\n", failure.text.c_str());
    std::exit(static_cast<int>(failure.exit));
}

[[noreturn]] void refuse(std::string text) {
    fail({HelperExit::Refused, std::move(text)});
}

std::string env_text(const char* name) {
    const char* value = std::getenv(name);
    return value == nullptr ? std::string() : std::string(value);
}

// The user pkexec ran this for; root itself when run directly.
velka::platform::UserId invoking_user() {
    const std::string text = env_text("PKEXEC_UID");
    if (text.empty()) return ::getuid();
    velka::platform::UserId uid = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), uid);
    if (ec != std::errc() || end != text.data() + text.size())
        refuse(fmt::format("недопустимый PKEXEC_UID: {}", text));
    return uid;
}

// Only the variables dpkg and its maintainer scripts need, whatever the caller had.
void fixed_environment() {
    ::clearenv();
    ::setenv("PATH", "/usr/sbin:/usr/bin:/sbin:/bin", 1);
    ::setenv("DEBIAN_FRONTEND", "noninteractive", 1);
    ::umask(022);
}

#ifdef VELKA_INSTALL_UPDATE_TEST_HOOKS
struct TestHooks {
    std::string key_file, staging_dir, dpkg_root;
};

TestHooks read_test_hooks() {
    TestHooks hooks{env_text("VELKA_TEST_UPDATE_KEY"), env_text("VELKA_TEST_STAGING_DIR"),
                    env_text("VELKA_TEST_DPKG_ROOT")};
    // The test build never falls back to the machine's own places.
    if (hooks.key_file.empty() || hooks.staging_dir.empty() || hooks.dpkg_root.empty())
        refuse(
            "тестовой сборке нужны VELKA_TEST_UPDATE_KEY, VELKA_TEST_STAGING_DIR и "
            "VELKA_TEST_DPKG_ROOT");
    return hooks;
}

velka::minisign::PublicKey test_key(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    auto key = velka::minisign::parse_public_key(text.str());
    if (!in || !key) refuse(fmt::format("тестовый ключ не читается: {}", file));
    return *key;
}
#else
velka::minisign::PublicKey compiled_key() {
    auto key = velka::minisign::parse_public_key_base64(VELKA_UPDATE_KEY_BASE64);
    if (!key) refuse(fmt::format("встроенный ключ обновлений повреждён: {}", key.error()));
    return *key;
}
#endif

}  // namespace

int main(int argc, char** argv) {
    if (::geteuid() != 0) refuse("нужны права root");
    velka::installer::HelperSetup setup;
    setup.invoking_user = invoking_user();
#ifdef VELKA_INSTALL_UPDATE_TEST_HOOKS
    const TestHooks hooks = read_test_hooks();
#endif
    fixed_environment();

    const std::vector<std::string_view> args(argv + 1, argv + argc);
    auto request = velka::installer::parse_update_request(args);
    if (!request) fail({HelperExit::Usage, request.error()});

#ifdef VELKA_INSTALL_UPDATE_TEST_HOOKS
    setup.key = test_key(hooks.key_file);
    setup.staging_dir = hooks.staging_dir;
    setup.dpkg_root = hooks.dpkg_root;
#else
    setup.key = compiled_key();
    // The service's folder must be root's alone before root copies anything into it.
    auto service_dir = velka::platform::ensure_trusted_folder(velka::platform::service_dir(), 0755);
    if (!service_dir) refuse(fmt::format("папка службы непригодна: {}", service_dir.error()));
    setup.staging_dir = *service_dir / "updates";
#endif

    if (auto done = velka::installer::install_update(*request, setup); !done) fail(done.error());
    return 0;
}
