/*
 * Answers who a user is from the system's account database: uid, groups, home folder, and uid by
 * name. Each lookup asks the database afresh through the reentrant calls, with a buffer of its
 * own, and shares no state. A failed lookup and an unknown user give the same answer.
 */
#include "velka/platform/user.hpp"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <type_traits>
#include <vector>

namespace velka::platform {

static_assert(std::is_same_v<UserId, uid_t>, "UserId holds a uid unchanged");
static_assert(std::is_same_v<GroupId, gid_t>, "GroupId holds a gid unchanged");

namespace {
// Stands in when no account is found, so that such an identity does not carry gid 0, root's group.
constexpr GroupId kNoGroup = 65534;
}  // namespace

Identity identity_of(UserId uid) {
    Identity identity{uid, kNoGroup, {}};
    std::vector<char> buf(16384);
    passwd pw{};
    passwd* found = nullptr;
    if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) != 0 || !found) return identity;
    identity.gid = pw.pw_gid;
    int count = 64;
    std::vector<gid_t> groups(static_cast<std::size_t>(count));
    // With 70 groups the first call fails and sets `count` to 70; the second fills the enlarged
    // list. If that fails too, the identity keeps no supplementary groups.
    if (::getgrouplist(pw.pw_name, pw.pw_gid, groups.data(), &count) < 0) {
        groups.resize(static_cast<std::size_t>(count));
        if (::getgrouplist(pw.pw_name, pw.pw_gid, groups.data(), &count) < 0) count = 0;
    }
    identity.groups.assign(groups.begin(), groups.begin() + count);
    return identity;
}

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
    // A relative or empty HOME is passed over for the effective user's account entry.
    if (const char* h = std::getenv("HOME"); h && h[0] == '/') return h;
    if (auto home = home_folder_of(current_user_id())) return *home;
    return "/tmp";
}

}  // namespace velka::platform
