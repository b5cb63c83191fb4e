#pragma once

// A user id that one process holds for the contained child it starts, so that no process outside
// that child's containment shares it: a process of the same uid may open the child's files, and
// one with a superset of its capabilities may reach its mount view through /proc/<pid>/root. The
// claim is a lock on a file named after the id in a folder that every claimant of the machine
// uses, held until the claim is dropped or its holder ends; the id is also one that the user and
// group databases do not name (unless it was made for this purpose) and that no running process
// has as a user or group id.

#include <expected>
#include <filesystem>
#include <span>
#include <string>

#include "velka/platform/unique_fd.hpp"
#include "velka/platform/user.hpp"

namespace velka::platform {

struct UserCandidate {
    Identity user;  // what the child runs as
    // Made for this purpose and named in the user database (a package's own system user): its
    // entries are expected. The databases must know neither the uid nor the gid of any other.
    bool registered = false;
};

class UserClaim {
  public:
    const Identity& user() const { return candidate_.user; }

    // Whether the id is still unshared: no running process has its uid or gid (as any of its user
    // or group ids) and, unless registered, the databases still name neither. Asked before each
    // start of the child, once the last one has ended; otherwise why not.
    std::expected<void, std::string> check() const;

  private:
    friend std::expected<UserClaim, std::string> claim_user(const std::filesystem::path&,
                                                            std::span<const UserCandidate>);
    UserClaim(UniqueFd lock, UserCandidate candidate)
        : lock_(std::move(lock)), candidate_(std::move(candidate)) {}
    UniqueFd lock_;
    UserCandidate candidate_;
};

// The first of `candidates` that no other claimant holds in `claims_dir` and that is unshared (as
// `check` says), claimed; otherwise why none could be. `claims_dir` is made a folder of root's
// alone when missing. Only root sees every process, so only root can claim.
std::expected<UserClaim, std::string> claim_user(const std::filesystem::path& claims_dir,
                                                 std::span<const UserCandidate> candidates);

}  // namespace velka::platform
