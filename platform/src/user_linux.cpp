#include "velka/platform/user.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <type_traits>
#include <vector>

namespace velka::platform {

static_assert(std::is_same_v<UserId, uid_t>, "UserId holds a uid unchanged");

UserId current_user_id() {
    return ::geteuid();
}

std::optional<std::filesystem::path> home_folder_of(UserId user) {
    std::vector<char> buf(16384);
    passwd pw{};
    passwd* found = nullptr;
    if (::getpwuid_r(user, &pw, buf.data(), buf.size(), &found) != 0 || !found || !pw.pw_dir ||
        pw.pw_dir[0] != '/')
        return std::nullopt;
    return std::filesystem::path(pw.pw_dir);
}

std::optional<UserId> user_named(const std::string& name) {
    std::vector<char> buf(16384);
    passwd pw{};
    passwd* found = nullptr;
    if (::getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &found) != 0 || !found)
        return std::nullopt;
    return pw.pw_uid;
}

std::filesystem::path home_dir() {
    if (const char* h = std::getenv("HOME"); h && h[0] == '/') return h;
    if (auto home = home_folder_of(current_user_id())) return *home;
    return "/tmp";
}

}  // namespace velka::platform
