#pragma once

// The root installer's work, once its command line is read: take the package from the user
// through one descriptor into a folder of root's own, check that copy's signature with the key
// compiled into this program, check that it is a newer velka-vpn for this machine at exactly the
// offered version, and hand it to dpkg.
//
// Contract: dpkg sees only a copy whose every byte was verified, in a folder only root can
// change; nothing the user owns is read twice. Failure policy: every refusal is a `HelperFailure`
// with its exit status and a Russian text; the copy is removed on every outcome.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "velka/installer/update_request.hpp"
#include "velka/minisign/minisign.hpp"
#include "velka/platform/process.hpp"
#include "velka/platform/user.hpp"

namespace velka::installer {

// The program's exit statuses.
enum class HelperExit : int { Installed = 0, Usage = 2, Refused = 3, DpkgFailed = 4 };

struct HelperFailure {
    HelperExit exit = HelperExit::Refused;
    std::string text;
    friend bool operator==(const HelperFailure&, const HelperFailure&) = default;
};

inline constexpr std::uint64_t kMaxPackageBytes = 512ull * 1024 * 1024;

struct HelperSetup {
    minisign::PublicKey key;
    // Root's own folder for the copies (created 0700); its lock file lies beside it.
    std::filesystem::path staging_dir;
    // A private dpkg root (tests only); the machine's own otherwise.
    std::optional<std::filesystem::path> dpkg_root;
    // Who asked: the package must be this user's or root's.
    platform::UserId invoking_user = 0;
    platform::ProcessRunner* runner = &platform::system_process_runner();
};

std::expected<void, HelperFailure> install_update(const UpdateRequest& request,
                                                  const HelperSetup& setup);

// The dpkg programs' command lines, with the private root when there is one.
std::vector<std::string> dpkg_install_command(const HelperSetup& setup,
                                              const std::filesystem::path& package);
std::vector<std::string> installed_version_command(const HelperSetup& setup);

}  // namespace velka::installer
