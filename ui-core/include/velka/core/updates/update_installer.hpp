#pragma once

// The system's installer of a verified update package. It runs after the client has verified
// the package and shut the service down; it checks the package again on its own.

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "velka/platform/files.hpp"
#include "velka/platform/process.hpp"

namespace velka::core {

class UpdateInstaller {
  public:
    virtual ~UpdateInstaller() = default;
    // `signature` is the base64 minisign signature file of the manifest. The error is a text for
    // the user.
    virtual std::expected<void, std::string> install(const std::filesystem::path& package,
                                                     std::string_view signature,
                                                     std::string_view version) = 0;
};

// The root helper that installs update packages, shipped beside the client.
inline constexpr std::string_view kInstallerProgram = "velka-vpn-install-update";

struct SystemInstallerOptions {
    platform::ProcessRunner* runner = &platform::system_process_runner();
    // Empty: the folder of this program.
    std::filesystem::path client_dir;
    // The resolved path of a file root will run, or why no user but root may be trusted with it.
    std::function<std::expected<std::filesystem::path, std::string>(const std::filesystem::path&)>
        root_only = platform::root_only_path;
};

// This system's installer: the root helper beside this program (or in its "resources" folder),
// started through pkexec by its absolute path, and only when no user but root can change it.
// Answers "установщик не найден: {path}" when it is missing.
std::unique_ptr<UpdateInstaller> make_system_installer(SystemInstallerOptions options = {});

// Runs `program` (an absolute path) directly in place of pkexec and the helper, for tests; its
// outcome reads as the helper's.
std::unique_ptr<UpdateInstaller> make_program_installer(std::filesystem::path program,
                                                        platform::ProcessRunner& runner);

// The helper's command line: --package P --signature S --version V, after "pkexec" when elevated.
std::vector<std::string> installer_command(const std::filesystem::path& helper, bool elevated,
                                           const std::filesystem::path& package,
                                           std::string_view signature, std::string_view version);

// What the helper's end means for the user: its status 0 is success; pkexec's own refusals
// (126, 127) when elevated; otherwise "установка не удалась: {the helper's text}".
std::expected<void, std::string> installer_outcome(const platform::CaptureResult& ran,
                                                   bool elevated);

}  // namespace velka::core
