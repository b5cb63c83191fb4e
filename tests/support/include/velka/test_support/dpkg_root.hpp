#pragma once

// Real .deb files built at test time, and private dpkg roots to install them into, so that no
// test touches the machine's own package database. Needs root (dpkg writes as root).

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "velka/platform/process.hpp"

namespace velka::test {

// Why a test that needs root cannot run here; nothing when it runs as root.
std::optional<std::string> needs_root();

struct DebSpec {
    std::string name = "velka-vpn";
    std::string version;
    std::string architecture = "amd64";
    // Files under the package's root, e.g. {"usr/lib/velka-vpn/velka_vpn", "..."}; by default
    // the client program holding "velka-vpn {version}".
    std::vector<std::pair<std::string, std::string>> files{};
};

// Builds `spec` in `dir` with `dpkg-deb --root-owner-group --build`; answers the .deb's path.
std::filesystem::path build_deb(const std::filesystem::path& dir, const DebSpec& spec);

// Runs `argv` and fails the current test with its output unless it succeeds.
platform::CaptureResult run_checked(const std::vector<std::string>& argv);

class DpkgRoot {
  public:
    // An empty dpkg database under `dir`.
    explicit DpkgRoot(std::filesystem::path dir);

    const std::filesystem::path& dir() const { return dir_; }

    // The dpkg command line on this root (maintainer scripts run without chroot).
    std::vector<std::string> dpkg(std::vector<std::string> args) const;

    // Installs `deb` and fails the test unless dpkg succeeds.
    void install(const std::filesystem::path& deb, std::vector<std::string> options = {}) const;

    // The version of `package` when dpkg has it installed, else nothing.
    std::optional<std::string> installed_version(const std::string& package = "velka-vpn") const;

  private:
    std::filesystem::path dir_;
};

}  // namespace velka::test
