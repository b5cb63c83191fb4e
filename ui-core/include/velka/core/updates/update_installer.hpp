#pragma once

// The system's installer of a verified update package. It runs after the client has verified
// the package and shut the service down; it checks the package again on its own.

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace velka::platform {
class ProcessRunner;
}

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

// This system's installer. Until the root installer is shipped it answers
// "установщик не найден".
std::unique_ptr<UpdateInstaller> make_system_installer();

// Runs `program` (an absolute path) with --package P --signature S --version V in place of the
// system's installer, for tests: exit 0 is success, otherwise the first line of its standard
// error (or its exit status) is the error.
std::unique_ptr<UpdateInstaller> make_program_installer(std::filesystem::path program,
                                                        platform::ProcessRunner& runner);

}  // namespace velka::core
