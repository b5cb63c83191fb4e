#pragma once

// The client's own start when the user logs in: an XDG autostart entry.

#include <expected>
#include <filesystem>
#include <memory>
#include <string>

namespace velka::platform {

class Autostart {
  public:
    virtual ~Autostart() = default;
    virtual std::expected<void, std::string> set_enabled(bool enable) = 0;
    virtual std::expected<bool, std::string> is_enabled() = 0;
};

// Writes or removes "<autostart_dir>/velka-vpn.desktop" starting `program`. The entry counts as
// enabled when the file exists and is not marked hidden (the desktop's own way to switch it off).
std::unique_ptr<Autostart> make_login_autostart(std::filesystem::path autostart_dir,
                                                std::filesystem::path program,
                                                std::string app_name);

// The user's XDG autostart folder (user_config_dir() / "autostart").
std::filesystem::path default_autostart_dir();

}  // namespace velka::platform
