#include "velka/service/client_access.hpp"

#include <pwd.h>

#include <charconv>
#include <cstdlib>
#include <string_view>
#include <vector>

namespace velka::service {

std::optional<uid_t> served_client_uid() {
    for (const char* name : {"VELKA_CLIENT_UID", "PKEXEC_UID", "SUDO_UID"}) {
        const char* v = std::getenv(name);
        if (!v) continue;
        const std::string_view text(v);
        uid_t uid = 0;
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), uid);
        // (uid_t)-1 means "no user" to the kernel.
        if (!text.empty() && ec == std::errc{} && end == text.data() + text.size() &&
            uid != static_cast<uid_t>(-1))
            return uid;
    }
    return std::nullopt;
}

std::optional<std::filesystem::path> client_product_dir() {
    if (const char* v = std::getenv("LOCALAPPDATA"); v && v[0] == '/')
        return std::filesystem::path(v) / "VelkaVPN";
    const auto uid = served_client_uid();
    if (!uid) return std::nullopt;
    std::vector<char> buf(16384);
    passwd pw{};
    passwd* found = nullptr;
    if (getpwuid_r(*uid, &pw, buf.data(), buf.size(), &found) != 0 || !found || !pw.pw_dir ||
        pw.pw_dir[0] != '/')
        return std::nullopt;
    return std::filesystem::path(pw.pw_dir) / ".local" / "share" / "VelkaVPN";
}

}  // namespace velka::service
