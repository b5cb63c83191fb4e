/*
 * Packs small .deb files from a throwaway tree and runs dpkg on a database kept under a test's
 * folder. Commands that must succeed go through run_checked, which turns a failure into a test
 * failure; installed_version calls the runner itself, since an absent package is an answer and not
 * an error. A DpkgRoot has to exist before anything is installed, as its constructor lays out the
 * database.
 */
#include "velka/test_support/dpkg_root.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>

namespace velka::test {
namespace {

using namespace std::chrono_literals;

void write_file(const std::filesystem::path& path, const std::string& text, bool executable) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
    std::filesystem::permissions(
        path, executable ? std::filesystem::perms(0755) : std::filesystem::perms(0644));
}

}  // namespace

std::optional<std::string> needs_root() {
    if (::geteuid() == 0) return std::nullopt;
    return "needs root: dpkg installs into a private root only as root (CI runs as root)";
}

// A program that could not be run gives an empty result, one that ran and failed gives its real
// status and output; both mark the test as failed but let it go on.
platform::CaptureResult run_checked(const std::vector<std::string>& argv) {
    auto ran = platform::system_process_runner().run_capture(argv, 300s);
    if (!ran) {
        ADD_FAILURE() << argv[0] << ": " << ran.error();
        return {};
    }
    EXPECT_TRUE(ran->status.success()) << fmt::format("{}: {}\n{}{}", fmt::join(argv, " "),
                                                      ran->status.describe(), ran->out, ran->err);
    return *ran;
}

std::filesystem::path build_deb(const std::filesystem::path& dir, const DebSpec& spec) {
    const auto stem = fmt::format("{}_{}_{}", spec.name, spec.version, spec.architecture);
    const auto tree = dir / (stem + ".tree");
    // Files left from an earlier build under the same name would otherwise be packed too.
    std::filesystem::remove_all(tree);
    write_file(tree / "DEBIAN/control",
               fmt::format("Package: {}\nVersion: {}\nArchitecture: {}\n"
                           "Maintainer: Velka VPN tests <tests@velka-vpn.example>\n"
                           "Description: synthetic package of the tests\n",
                           spec.name, spec.version, spec.architecture),
               false);
    auto files = spec.files;
    if (files.empty())
        files.emplace_back("usr/lib/velka-vpn/velka_vpn",
                           fmt::format("velka-vpn {}\n", spec.version));
    // Every payload file is made executable, whatever it holds.
    for (const auto& [path, text] : files) write_file(tree / path, text, true);
    const auto deb = dir / (stem + ".deb");
    run_checked(
        {"dpkg-deb", "--root-owner-group", "-Zgzip", "--build", tree.string(), deb.string()});
    std::filesystem::remove_all(tree);
    return deb;
}

DpkgRoot::DpkgRoot(std::filesystem::path dir) : dir_(std::move(dir)) {
    const auto admin = dir_ / "var/lib/dpkg";
    std::filesystem::create_directories(admin / "updates");
    std::filesystem::create_directories(admin / "info");
    // Opening the stream is enough to create the empty status file; on a root already in use it
    // would wipe the list of packages.
    std::ofstream(admin / "status");
}

std::vector<std::string> DpkgRoot::dpkg(std::vector<std::string> args) const {
    std::vector<std::string> argv{"dpkg", "--root=" + dir_.string(), "--force-script-chrootless"};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

void DpkgRoot::install(const std::filesystem::path& deb, std::vector<std::string> options) const {
    options.push_back("-i");
    options.push_back(deb.string());
    run_checked(dpkg(std::move(options)));
}

std::optional<std::string> DpkgRoot::installed_version(const std::string& package) const {
    auto ran = platform::system_process_runner().run_capture(
        {"dpkg-query", "--root=" + dir_.string(), "--show",
         "--showformat=${db:Status-Status} ${Version}", package},
        60s);
    // The status word comes first, so "installed 1.2.0" yields 1.2.0, while a package removed with
    // its configuration kept reads "config-files 1.2.0" and yields nothing.
    if (!ran || !ran->status.success() || !ran->out.starts_with("installed ")) return std::nullopt;
    return ran->out.substr(std::string_view("installed ").size());
}

}  // namespace velka::test
