#pragma once

// Who this process runs for, and where a user's home lies.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace velka::platform {

// A user as the system numbers them (a uid on Linux).
using UserId = std::uint32_t;
// A group of users (a gid on Linux).
using GroupId = std::uint32_t;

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
