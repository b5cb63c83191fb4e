/*
 * Takes a signed package to dpkg through a fixed order of gates, where the first failure ends the
 * run. install_update starts the verifier from the signature, takes a file lock and has the
 * package copied while the verifier is fed the copy's bytes. After the signature holds,
 * check_identity reads the copy's control fields and returns its Debian version, which check_newer
 * compares with the installed one. The same copy then goes to dpkg. The external programs are
 * started through run, which uses the runner in HelperSetup and turns its errors into refusals.
 */
#include "velka/installer/install_update.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <map>

#include "velka/installer/staged_package.hpp"
#include "velka/platform/file_lock.hpp"

namespace velka::installer {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kPackageName = "velka-vpn";
// Absolute paths, so which program starts does not depend on a search through PATH.
constexpr std::string_view kDpkg = "/usr/bin/dpkg";
constexpr std::string_view kDpkgDeb = "/usr/bin/dpkg-deb";
constexpr std::string_view kDpkgQuery = "/usr/bin/dpkg-query";
// An installation takes as long as dpkg needs; the limit only ends a hung one.
constexpr auto kInstallLimit = std::chrono::minutes(30);

// dpkg's states in which the package's files are on the machine.
constexpr std::array<std::string_view, 6> kPresentStates{"installed",        "half-configured",
                                                         "unpacked",         "half-installed",
                                                         "triggers-awaited", "triggers-pending"};

HelperFailure refused(std::string text) {
    return {HelperExit::Refused, std::move(text)};
}

HelperFailure signature_refused(minisign::SignatureFailure failure) {
    return refused(
        fmt::format("подпись пакета не прошла проверку: {}", minisign::failure_text(failure)));
}

// The last non-empty line of a program's output: dpkg's own reason comes last.
std::string last_line(std::string_view text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
    // For "a\nb\n" the final newline is already gone, so this finds the one after "a" and "b" is
    // returned. Empty output gives an empty string, which callers test for.
    const auto newline = text.rfind('\n');
    return std::string(newline == std::string_view::npos ? text : text.substr(newline + 1));
}

// Only an error from the runner becomes a refusal here. A program that ran and failed comes back
// as a normal result, so callers must look at its status themselves.
std::expected<platform::CaptureResult, HelperFailure> run(const HelperSetup& setup,
                                                          const std::vector<std::string>& argv,
                                                          std::chrono::milliseconds limit) {
    auto ran = setup.runner->run_capture(argv, limit);
    if (!ran)
        return std::unexpected(
            refused(fmt::format("не удалось запустить {}: {}", argv[0], ran.error())));
    return std::move(*ran);
}

// "Name: value" lines of a control file, names compared without regard to case as dpkg does.
std::map<std::string, std::string> control_fields(std::string_view text) {
    std::map<std::string, std::string> fields;
    while (!text.empty()) {
        const auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        // On a last line without a newline, end is npos and end + 1 would wrap to 0, removing
        // nothing and looping forever; the whole rest is dropped instead.
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        const auto colon = line.find(':');
        // A line that starts with a blank continues the field before it, so a colon inside it must
        // not begin a new field.
        if (colon == std::string_view::npos || line.starts_with(' ')) continue;
        std::string name(line.substr(0, colon));
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
            value.remove_prefix(1);
        while (!value.empty() && (value.back() == ' ' || value.back() == '\r'))
            value.remove_suffix(1);
        // emplace leaves an existing entry alone, so the first of two fields with the same name
        // counts.
        fields.emplace(std::move(name), std::string(value));
    }
    return fields;
}

// Name, version and architecture of the verified copy against the machine and the offer.
std::expected<std::string, HelperFailure> check_identity(const HelperSetup& setup,
                                                         const std::filesystem::path& copy,
                                                         std::string_view offered) {
    auto read =
        run(setup,
            {std::string(kDpkgDeb), "--field", copy.string(), "Package", "Version", "Architecture"},
            60s);
    if (!read) return std::unexpected(read.error());
    if (!read->status.success())
        return std::unexpected(refused(fmt::format("пакет не читается: {}", last_line(read->err))));
    auto fields = control_fields(read->out);
    // operator[] yields an empty string for a missing field, which fails this comparison and the
    // ones below just as a wrong value does. That also relies on arch being refused when empty.
    if (fields["package"] != kPackageName)
        return std::unexpected(
            refused(fmt::format("это не пакет {}: {}", kPackageName, fields["package"])));
    auto machine = run(setup, {std::string(kDpkg), "--print-architecture"}, 60s);
    if (!machine) return std::unexpected(machine.error());
    const std::string arch = last_line(machine->out);
    if (!machine->status.success() || arch.empty())
        return std::unexpected(refused("не удалось узнать архитектуру машины"));
    if (fields["architecture"] != arch)
        return std::unexpected(refused(fmt::format("пакет для другой архитектуры: {} (нужна {})",
                                                   fields["architecture"], arch)));
    // The offer is a semantic version and the control field a Debian one: an offered 0.2.33-rc.1
    // has to meet exactly 0.2.33~rc.1 in the package.
    const std::string wanted = debian_version(offered);
    if (fields["version"] != wanted)
        return std::unexpected(refused(fmt::format(
            "версия пакета {} не совпадает с предложенной {}", fields["version"], offered)));
    return fields["version"];
}

// Only an upgrade of a client installed from the package.
std::expected<void, HelperFailure> check_newer(const HelperSetup& setup, std::string_view version) {
    auto query = run(setup, installed_version_command(setup), 60s);
    if (!query) return std::unexpected(query.error());
    // The expected line is "state version", such as "installed 0.2.32", split at its first blank.
    // A failed query leaves it empty, which ends in the refusal below.
    const auto line = query->status.success() ? last_line(query->out) : std::string();
    const auto blank = line.find(' ');
    const std::string state = line.substr(0, blank);
    const std::string installed = blank == std::string::npos ? "" : line.substr(blank + 1);
    // A version alone is not enough: dpkg can still know one for a removed package whose
    // configuration files remain, and that state is not in the list.
    if (installed.empty() || std::ranges::find(kPresentStates, state) == kPresentStates.end())
        return std::unexpected(refused(fmt::format("{} не установлен из пакета", kPackageName)));
    auto compare =
        run(setup,
            {std::string(kDpkg), "--compare-versions", std::string(version), "gt", installed}, 60s);
    if (!compare) return std::unexpected(compare.error());
    // dpkg answers through its exit status, and "gt" is strict: offering 0.2.32 over an installed
    // 0.2.32 is refused too.
    if (!compare->status.success())
        return std::unexpected(
            refused(fmt::format("версия {} не новее установленной {}", version, installed)));
    return {};
}

}  // namespace

std::vector<std::string> dpkg_install_command(const HelperSetup& setup,
                                              const std::filesystem::path& package) {
    std::vector<std::string> argv{std::string(kDpkg)};
    if (setup.dpkg_root) {
        argv.push_back("--root=" + setup.dpkg_root->string());
        // With --root, dpkg would otherwise chroot into that folder to run maintainer scripts,
        // which then needs a shell of its own.
        argv.push_back("--force-script-chrootless");
    }
    // For a changed configuration file dpkg takes its default action, or keeps the old file where
    // there is none, instead of stopping to ask. -i comes last because the package path follows
    // it.
    for (const char* arg : {"--force-confdef", "--force-confold", "-i"}) argv.emplace_back(arg);
    argv.push_back(package.string());
    return argv;
}

std::vector<std::string> installed_version_command(const HelperSetup& setup) {
    std::vector<std::string> argv{std::string(kDpkgQuery)};
    if (setup.dpkg_root) argv.push_back("--root=" + setup.dpkg_root->string());
    argv.insert(argv.end(), {"--show", "--showformat=${db:Status-Status} ${Version}\n",
                             std::string(kPackageName)});
    return argv;
}

std::expected<void, HelperFailure> install_update(const UpdateRequest& request,
                                                  const HelperSetup& setup) {
    // Cheap refusals first: a signature of another key or form fetches nothing.
    auto signature = minisign::decode_base64_file(request.signature);
    if (!signature) return std::unexpected(signature_refused(signature.error()));
    auto verifier = minisign::Verifier::start(setup.key, *signature);
    if (!verifier) return std::unexpected(signature_refused(verifier.error()));

    // One helper at a time: a second would clear the first one's copy and race it into dpkg.
    auto lock_file = setup.staging_dir;
    // += extends the name itself, so "updates" becomes "updates.lock" beside the folder. Inside
    // the folder, the lock file would be in the way of clear_folder.
    lock_file += ".lock";
    auto lock = platform::FileLock::acquire(lock_file);
    if (!lock)
        return std::unexpected(
            refused(fmt::format("не удалось занять {}: {}", lock_file.string(), lock.error())));
    platform::clear_folder(setup.staging_dir);  // what a killed run left

    // The verifier sees the pieces read back from root's copy, not from the user's file, so its
    // verdict is about the bytes dpkg will get.
    auto staged = stage_package(request.package, platform::identity_of(setup.invoking_user),
                                setup.staging_dir, kMaxPackageBytes,
                                [&](std::span<const std::byte> piece) { verifier->update(piece); });
    if (!staged) return std::unexpected(refused(std::move(staged.error())));
    // The verdict covers the pieces fed so far, so it must wait for the whole copy, and it must
    // come before dpkg-deb parses any of it.
    if (auto verified = verifier->finish(); !verified)
        return std::unexpected(signature_refused(verified.error()));

    auto version = check_identity(setup, staged->file, request.version);
    if (!version) return std::unexpected(version.error());
    if (auto newer = check_newer(setup, *version); !newer) return newer;

    // staged still owns the folder here, so the copy outlives dpkg's run. It is destroyed before
    // lock, which was declared earlier, so the copy is gone before the lock object ends.
    auto installed = run(setup, dpkg_install_command(setup, staged->file), kInstallLimit);
    if (!installed) return std::unexpected(installed.error());
    // A dpkg that ran and failed gets its own exit status, 4; one that could not be run was
    // already refused above with 3.
    if (!installed->status.success()) {
        std::string why = last_line(installed->err);
        if (why.empty()) why = installed->status.describe();
        return std::unexpected(
            HelperFailure{HelperExit::DpkgFailed, fmt::format("dpkg не установил пакет: {}", why)});
    }
    return {};
}

}  // namespace velka::installer
