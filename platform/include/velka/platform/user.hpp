#pragma once

// Who this process runs for, who a process runs as, and where a user's home lies.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace velka::platform {

// A user as the system numbers them (a uid on Linux).
using UserId = std::uint32_t;
// A group of users (a gid on Linux).
using GroupId = std::uint32_t;

// Who a process runs as: a user, the group it acts with and its supplementary groups. The one
// name for it wherever root acts as someone else: reading a user's files for them, containing a
// child, claiming a user of its own for one, and handing a folder to whom it is written for.
struct Identity {
    UserId uid = 0;
    GroupId gid = 0;
    std::vector<GroupId> groups;  // supplementary groups

    bool operator==(const Identity&) const = default;
};

// `uid` as the user database knows it; a uid it does not know acts with no group of its own
// ("nogroup") and no supplementary groups.
Identity identity_of(UserId uid);

// The user this process acts as: the one the system reports to the peer of a local socket.
UserId current_user_id();

// The home folder the user database gives `user`; nothing when there is none or it is not an
// absolute path.
std::optional<std::filesystem::path> home_folder_of(UserId user);

// The user the user database knows by `name`; nothing when it knows none.
std::optional<UserId> user_named(const std::string& name);

// This user's home: $HOME when it is an absolute path, else the user database's entry, else /tmp.
std::filesystem::path home_dir();

}  // namespace velka::platform
