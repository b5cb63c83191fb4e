#include "velka/core/updates/update_installer.hpp"

#include <chrono>
#include <utility>

#include "velka/platform/process.hpp"

namespace velka::core {
namespace {

class MissingInstaller final : public UpdateInstaller {
  public:
    std::expected<void, std::string> install(const std::filesystem::path&, std::string_view,
                                             std::string_view) override {
        return std::unexpected("установщик не найден");
    }
};

class ProgramInstaller final : public UpdateInstaller {
  public:
    ProgramInstaller(std::filesystem::path program, platform::ProcessRunner& runner)
        : program_(std::move(program)), runner_(runner) {}

    std::expected<void, std::string> install(const std::filesystem::path& package,
                                             std::string_view signature,
                                             std::string_view version) override {
        if (!program_.is_absolute()) return std::unexpected("установщик не найден");
        // An installation takes as long as it takes; the limit only ends a hung installer.
        auto ran =
            runner_.run_capture({program_.string(), "--package", package.string(), "--signature",
                                 std::string(signature), "--version", std::string(version)},
                                std::chrono::minutes(30));
        if (!ran) return std::unexpected(ran.error());
        if (ran->status.success()) return {};
        std::string_view err = ran->err;
        err = err.substr(0, err.find('\n'));
        if (err.empty()) return std::unexpected(ran->status.describe());
        return std::unexpected(std::string(err));
    }

  private:
    std::filesystem::path program_;
    platform::ProcessRunner& runner_;
};

}  // namespace

std::unique_ptr<UpdateInstaller> make_system_installer() {
    return std::make_unique<MissingInstaller>();
}

std::unique_ptr<UpdateInstaller> make_program_installer(std::filesystem::path program,
                                                        platform::ProcessRunner& runner) {
    return std::make_unique<ProgramInstaller>(std::move(program), runner);
}

}  // namespace velka::core
