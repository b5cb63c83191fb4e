#pragma once

#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velka/platform/user.hpp"
#include "velka/platform/user_claim.hpp"

namespace velka::service {

// The system user the package makes for sing-box (packaging/velka-vpn.sysusers): the first user
// of its own a service claims.
inline constexpr std::string_view kSingboxSystemUser = "velka-singbox";

// The ids the service may claim for sing-box beyond the package's user, with a group id of the
// same number: a block that Debian, systemd (its dynamic users and containers) and useradd's
// subordinate ids leave unallocated. A claim still skips any of them the user or group database
// names or a running process has.
inline constexpr platform::UserId kSingboxUidFirst = 81920;
inline constexpr platform::UserId kSingboxUidCount = 1024;

// Where every service of the machine claims those ids, whatever its socket or folder: always this
// one place, or two services could hand their sing-box the same id.
inline constexpr std::string_view kSingboxUidClaims = "/run/velka-vpn/singbox-users";

// Who one start of sing-box runs as.
struct SingboxIdentity {
    platform::Identity user;
    // A user of its own, which no process outside its containment has: the kill switch lets out
    // only its sockets' marked traffic. Otherwise the served user, whose other programs share it.
    bool own = false;
};

// Who a contained sing-box runs as. Without rules by program: a user of its own, claimed by this
// service for as long as it runs, so that no other process of the served user (a process of the
// same uid may open sing-box's files, and sing-box may enter the mount view of any process of its
// uid through /proc/<pid>/root and cwd) and no other service's sing-box shares it. With rules by
// program sing-box must read the /proc/<pid>/fd of the served user's processes to find a
// connection's program, which takes the same uid: it then runs as the served user. A service that
// serves root alone always gives it a user of its own (sing-box never runs as root).
class SingboxUsers {
  public:
    // `package_user`: kSingboxSystemUser where the system has one.
    SingboxUsers(std::optional<platform::UserId> served,
                 std::optional<platform::UserId> package_user);

    // The user of its own, made sure of before each start once the last sing-box has ended: the
    // one this service holds while it is still unshared, else a fresh claim; otherwise why none
    // can be had.
    std::expected<platform::Identity, std::string> own();

    // Who the next sing-box runs as, for a configuration that finds connections' programs or
    // not; after `own` succeeded.
    std::expected<SingboxIdentity, std::string> for_config(bool finds_programs);

  private:
    std::optional<platform::Identity> served_;
    std::vector<platform::UserCandidate> candidates_;
    std::mutex lock_;  // the claim
    std::optional<platform::UserClaim> claim_;
};

}  // namespace velka::service
