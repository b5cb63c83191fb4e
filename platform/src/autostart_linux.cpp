/*
 * Turns start at login on and off by writing or deleting one desktop entry in a given folder. The
 * file is the whole state: nothing is cached, so is_enabled looks at the disk at each call and
 * sees changes made by others. Enabling goes through write_file_atomic, so a reader finds the old
 * entry or the new one but no half-written text.
 */
#include "velka/platform/autostart.hpp"

#include <fmt/format.h>

#include <system_error>

#include "velka/platform/atomic_file.hpp"
#include "velka/platform/desktop_entry.hpp"

namespace velka::platform {
namespace {

// A larger entry makes read_file return nothing, which is_enabled reports as an error, not as off.
constexpr std::size_t kMaxEntryBytes = 64 * 1024;

class LoginAutostart final : public Autostart {
  public:
    LoginAutostart(std::filesystem::path dir, std::filesystem::path program, std::string app_name)
        : dir_(std::move(dir)), program_(std::move(program)), app_name_(std::move(app_name)) {}

    std::expected<void, std::string> set_enabled(bool enable) override {
        const auto file = dir_ / "velka-vpn.desktop";
        std::error_code ec;
        if (!enable) {
            // Removing a file that is not there leaves ec clear, so disabling twice succeeds.
            std::filesystem::remove(file, ec);
            if (ec) return std::unexpected(describe(ec));
            return {};
        }
        // Checked after the disable branch, so an entry can be removed even when the program's
        // path is unknown.
        if (program_.empty() || !program_.is_absolute())
            return std::unexpected("the program's own path is unknown");
        std::filesystem::create_directories(dir_, ec);
        if (ec) return std::unexpected(describe(ec));
        return write_file_atomic(file, desktop_entry_text({.name = app_name_, .exec = program_}),
                                 0644);
    }

    std::expected<bool, std::string> is_enabled() override {
        const auto file = dir_ / "velka-vpn.desktop";
        std::error_code ec;
        // A failed lookup also gives false; ec alone tells it from a missing file.
        if (!std::filesystem::exists(file, ec)) {
            if (ec) return std::unexpected(describe(ec));
            return false;
        }
        const auto text = read_file(file, kMaxEntryBytes);
        if (!text) return std::unexpected(fmt::format("cannot read {}", file.native()));
        // An entry with Hidden=true counts as deleted, so it reads as off. The newline keeps a key
        // such as X-Hidden=true from matching.
        return text->find("\nHidden=true") == std::string::npos;
    }

  private:
    static std::string describe(const std::error_code& ec) {
        return fmt::format("{} (os error {})", ec.message(), ec.value());
    }

    std::filesystem::path dir_;
    std::filesystem::path program_;
    std::string app_name_;
};

}  // namespace

std::unique_ptr<Autostart> make_login_autostart(std::filesystem::path autostart_dir,
                                                std::filesystem::path program,
                                                std::string app_name) {
    return std::make_unique<LoginAutostart>(std::move(autostart_dir), std::move(program),
                                            std::move(app_name));
}

std::filesystem::path default_autostart_dir() {
    return user_config_dir() / "autostart";
}

}  // namespace velka::platform
