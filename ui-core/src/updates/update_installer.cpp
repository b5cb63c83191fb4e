/*
 * Installs a downloaded package by running a separate helper program and turning its result into
 * success or a Russian error text. The system installer finds the helper beside the client at each
 * install, checks it and runs it through pkexec; the program installer runs a given absolute path
 * directly. Both go through the same helper runner, which builds the argument list, waits within a
 * time limit and interprets the exit status and standard error.
 */
#include "velka/core/updates/update_installer.hpp"

#include <fmt/format.h>

#include <chrono>
#include <utility>

#include "velka/core/service_link/service_control.hpp"
#include "velka/platform/executable_path.hpp"
#include "velka/platform/service_installation.hpp"

namespace velka::core {
namespace {

// An installation (with the password prompt before it) takes as long as it takes; the limit only
// ends a hung one.
constexpr auto kInstallLimit = std::chrono::minutes(30);
// The helper's one line on standard error starts with this.
constexpr std::string_view kHelperErrorPrefix = "error: ";

std::string failed(std::string_view why) {
    return fmt::format("установка не удалась: {}", why);
}

// The elevated flag shapes both the command and the reading of its result, so the two must agree.
// The runner is held by reference and must outlive this object.
class HelperInstaller final : public UpdateInstaller {
  public:
    HelperInstaller(std::filesystem::path helper, bool elevated, platform::ProcessRunner& runner)
        : helper_(std::move(helper)), elevated_(elevated), runner_(runner) {}

    std::expected<void, std::string> install(const std::filesystem::path& package,
                                             std::string_view signature,
                                             std::string_view version) override {
        auto ran = runner_.run_capture(
            installer_command(helper_, elevated_, package, signature, version), kInstallLimit);
        // This covers a run that gave no result to interpret; a helper that ran and reported
        // failure is handled by installer_outcome.
        if (!ran) return std::unexpected(failed(ran.error()));
        return installer_outcome(*ran, elevated_);
    }

  private:
    std::filesystem::path helper_;
    bool elevated_;
    platform::ProcessRunner& runner_;
};

// Prepares a privileged run and leaves the run itself to a temporary HelperInstaller. Nothing
// about the helper is remembered between installs.
class SystemInstaller final : public UpdateInstaller {
  public:
    explicit SystemInstaller(SystemInstallerOptions options) : options_(std::move(options)) {}

    std::expected<void, std::string> install(const std::filesystem::path& package,
                                             std::string_view signature,
                                             std::string_view version) override {
        // Looked up at each install: the package manager may have moved it meanwhile.
        const auto helper = program_beside_client(options_.client_dir, kInstallerProgram);
        if (!helper || !helper->is_absolute()) {
            // Used only to name the expected location in the error; without a configured directory
            // that is the folder of the running executable.
            const auto dir = options_.client_dir.empty()
                                 ? platform::current_executable().parent_path()
                                 : options_.client_dir;
            return std::unexpected(
                fmt::format("установщик не найден: {}", (dir / kInstallerProgram).string()));
        }
        // pkexec would run it as root: a helper the user's programs could replace would run
        // their code with the password the user typed for the update.
        auto trusted = options_.root_only(*helper);
        if (!trusted)
            return std::unexpected(failed(
                fmt::format("установщик может изменить не только root ({})", trusted.error())));
        // The helper reads the package with the user's rights and refuses a symbolic link
        // anywhere on its path; resolved here, a home reached through a link still works.
        std::error_code ec;
        // If resolving fails, the path is passed on as it was given and the helper makes the
        // decision.
        auto resolved = std::filesystem::weakly_canonical(package, ec);
        if (ec) resolved = package;
        // Runs the path returned by the root-only check rather than the one looked up, so what was
        // checked is what gets started.
        return HelperInstaller(*trusted, true, *options_.runner)
            .install(resolved, signature, version);
    }

  private:
    SystemInstallerOptions options_;
};

// Stands in when the given program path is not absolute. The factory has no way to return an
// error, so the problem is reported at install time.
class MissingProgram final : public UpdateInstaller {
  public:
    explicit MissingProgram(std::filesystem::path program) : program_(std::move(program)) {}
    std::expected<void, std::string> install(const std::filesystem::path&, std::string_view,
                                             std::string_view) override {
        return std::unexpected(fmt::format("установщик не найден: {}", program_.string()));
    }

  private:
    std::filesystem::path program_;
};

}  // namespace

// Each argument is its own element, so a path with spaces needs no quoting. An elevated run gives
// pkexec, helper, --package, path, --signature, text, --version, text; otherwise the list begins
// with the helper.
std::vector<std::string> installer_command(const std::filesystem::path& helper, bool elevated,
                                           const std::filesystem::path& package,
                                           std::string_view signature, std::string_view version) {
    std::vector<std::string> argv;
    if (elevated) argv.emplace_back("pkexec");
    argv.insert(argv.end(), {helper.string(), "--package", package.string(), "--signature",
                             std::string(signature), "--version", std::string(version)});
    return argv;
}

// Picks the most telling explanation for a failed run: a refused elevation first, then the
// helper's first error line, then the exit status.
std::expected<void, std::string> installer_outcome(const platform::CaptureResult& ran,
                                                   bool elevated) {
    if (ran.status.success()) return {};
    // With pkexec in front, the status may come from pkexec and not from the helper, so that is
    // ruled out before standard error is read as the helper's message.
    if (elevated) {
        const auto system = platform::make_service_installation(platform::system_process_runner(),
                                                                std::chrono::milliseconds(0));
        if (auto refused = system->elevation_failure(ran.status))
            return std::unexpected(failed(elevation_error_text(*refused)));
    }
    std::string_view line = ran.err;
    // Without a newline, find returns npos and the whole text is kept. For example, "error: disk
    // full\nmore" is cut to "error: disk full" and then to "disk full".
    line = line.substr(0, line.find('\n'));
    if (line.starts_with(kHelperErrorPrefix)) line.remove_prefix(kHelperErrorPrefix.size());
    // Also reached when the line held nothing but the prefix.
    if (line.empty()) return std::unexpected(failed(ran.status.describe()));
    return std::unexpected(failed(line));
}

std::unique_ptr<UpdateInstaller> make_system_installer(SystemInstallerOptions options) {
    return std::make_unique<SystemInstaller>(std::move(options));
}

std::unique_ptr<UpdateInstaller> make_program_installer(std::filesystem::path program,
                                                        platform::ProcessRunner& runner) {
    // A relative path is never run, since what it means would depend on the working directory.
    if (!program.is_absolute()) return std::make_unique<MissingProgram>(std::move(program));
    return std::make_unique<HelperInstaller>(std::move(program), false, runner);
}

}  // namespace velka::core
