#include "velka/platform/user_claim.hpp"

#include <grp.h>
#include <gtest/gtest.h>
#include <linux/keyctl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "velka/test_support/temp_dir.hpp"

namespace velka::platform {
namespace {

// Ids no database names and nothing runs as, far from any the machine hands out; each test has
// its own, as tests run side by side.
constexpr UserId kFree = 1'999'000'001;
constexpr UserId kAlsoFree = 1'999'000'002;
constexpr UserId kHeldUser = 1'999'000'010;
constexpr GroupId kHeldGroup = 1'999'000'011;
constexpr GroupId kHeldSupplementary = 1'999'000'012;
constexpr UserId kClaimed = 1'999'000'020;
constexpr UserId kNobody = 65534;  // the user database names it
constexpr UserId kHeldLater = 1'999'000'030;
constexpr GroupId kHeldLaterGroup = 1'999'000'031;
constexpr UserId kThreadsUser = 1'999'000'040;
constexpr GroupId kThreadsGroup = 1'999'000'041;
constexpr UserId kKeysLeft = 1'999'000'050;

// Runs `body` as `uid` (and its gid of the same number) in a child of system calls alone; its exit
// code, 100 when the child could not become that user.
int as_user(UserId uid, int (*body)()) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::syscall(SYS_setgroups, 0, nullptr) != 0 ||
            ::syscall(SYS_setresgid, uid, uid, uid) != 0 ||
            ::syscall(SYS_setresuid, uid, uid, uid) != 0)
            ::_exit(100);
        ::_exit(body());
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 101;
}

// A process with these ids, until it is destroyed: in its first thread, or (`in_a_thread`) in a
// later thread alone, its first one staying root.
class Holder {
  public:
    Holder(UserId uid, GroupId gid, GroupId supplementary, bool in_a_thread = false) {
        int ready[2];
        if (::pipe(ready) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(ready[0]);
            // The raw calls change the calling thread alone.
            const auto take = [&] {
                const gid_t groups[] = {supplementary};
                if (::syscall(SYS_setgroups, 1, groups) == 0 &&
                    ::syscall(SYS_setresgid, gid, gid, gid) == 0 &&
                    ::syscall(SYS_setresuid, uid, uid, uid) == 0)
                    (void)!::write(ready[1], "y", 1);
                ::close(ready[1]);
                for (;;) ::pause();
            };
            if (in_a_thread)
                std::thread(take).detach();
            else
                take();
            for (;;) ::pause();
        }
        ::close(ready[1]);
        char byte = 0;
        held_ = pid_ > 0 && ::read(ready[0], &byte, 1) == 1;
        ::close(ready[0]);
    }
    ~Holder() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    bool held() const { return held_; }
    pid_t pid() const { return pid_; }

  private:
    pid_t pid_ = -1;
    bool held_ = false;
};

UserCandidate unnamed(UserId uid, GroupId gid) {
    return {{uid, gid, {}}, false};
}

class UserClaimTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "only root sees every process and can claim";
    }
    test::TempDir tmp_;
    const std::filesystem::path claims_ = tmp_.path / "run" / "claims";
};

// A candidate that anything else shares is passed over: another claimant's, one the user or group
// database names, or one a running process has as its user, group or supplementary group.
TEST_F(UserClaimTest, PassesOverEveryIdThatIsShared) {
    Holder holder(kHeldUser, kHeldGroup, kHeldSupplementary);
    ASSERT_TRUE(holder.held());
    auto other = claim_user(claims_, std::vector{unnamed(kClaimed, kClaimed)});
    ASSERT_TRUE(other) << other.error();
    ASSERT_EQ(other->user().uid, kClaimed);
    struct Case {
        const char* name;
        UserCandidate shared;
    };
    Holder in_a_thread(kThreadsUser, kThreadsGroup, kThreadsGroup, true);
    ASSERT_TRUE(in_a_thread.held());
    const Case cases[] = {
        {"claimed by another", unnamed(kClaimed, kClaimed)},
        {"a uid one thread of a process has", unnamed(kThreadsUser, kFree)},
        {"a gid one thread of a process has", unnamed(kFree, kThreadsGroup)},
        {"a uid the user database names", unnamed(kNobody, kFree)},
        {"a gid the group database names", unnamed(kFree, 0)},
        {"a process's uid", unnamed(kHeldUser, kFree)},
        {"a process's gid", unnamed(kFree, kHeldGroup)},
        {"a process's supplementary group", unnamed(kFree, kHeldSupplementary)},
    };
    for (const auto& c : cases) {
        auto claimed = claim_user(claims_, std::vector{c.shared, unnamed(kAlsoFree, kAlsoFree)});
        ASSERT_TRUE(claimed) << c.name << ": " << claimed.error();
        EXPECT_EQ(claimed->user().uid, kAlsoFree) << c.name;
        EXPECT_EQ(claimed->user().gid, kAlsoFree) << c.name;
    }
    auto none = claim_user(claims_,
                           std::vector{unnamed(kClaimed, kClaimed), unnamed(kHeldUser, kHeldUser)});
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(),
              "none of 2 user ids is free: each is claimed, named in the user or group database, "
              "or used by a running process");
    // The claims are root's alone.
    struct stat st {};
    ASSERT_EQ(::stat(claims_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(st.st_uid, 0u);
}

// A claim lasts as long as its holder keeps it; a process that takes its uid meanwhile makes the
// next check say so, and once the claim is dropped another claimant may take it.
TEST_F(UserClaimTest, HoldsUntilDroppedAndTellsWhenItIsNoLongerUnshared) {
    std::optional<UserClaim> claim;
    {
        auto claimed = claim_user(claims_, std::vector{unnamed(kHeldLater, kHeldLater)});
        ASSERT_TRUE(claimed) << claimed.error();
        claim.emplace(std::move(*claimed));
    }
    EXPECT_TRUE(claim->check());
    {
        Holder holder(kHeldLater, kHeldLaterGroup, kHeldLaterGroup);
        ASSERT_TRUE(holder.held());
        const auto checked = claim->check();
        ASSERT_FALSE(checked);
        EXPECT_EQ(checked.error(), "uid " + std::to_string(kHeldLater) + " is used by process " +
                                       std::to_string(holder.pid()));
    }
    EXPECT_TRUE(claim->check());
    EXPECT_FALSE(claim_user(claims_, std::vector{unnamed(kHeldLater, kHeldLater)}));
    claim.reset();
    auto again = claim_user(claims_, std::vector{unnamed(kHeldLater, kHeldLater)});
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(again->user().uid, kHeldLater);
}

// The kernel keeps a uid's keyrings beyond its processes: whatever a process of the uid left in
// them (a sing-box that served another user) is gone once the uid is claimed, for the next.
TEST_F(UserClaimTest, ClearsTheKeyringsTheUidKeepsBeyondItsProcesses) {
    // A key in each keyring the uid keeps; one the kernel does not have counts as left.
    const auto leave = [] {
        const auto left = [](long keyring) {
            return ::syscall(SYS_add_key, "user", "velka-left", "x", 1, keyring) >= 0;
        };
        const long persistent =
            ::syscall(SYS_keyctl, KEYCTL_GET_PERSISTENT, -1, KEY_SPEC_PROCESS_KEYRING);
        const bool no_persistent = persistent < 0 && errno == EOPNOTSUPP;
        return left(KEY_SPEC_USER_KEYRING) && left(KEY_SPEC_USER_SESSION_KEYRING) &&
                       (no_persistent || (persistent >= 0 && left(persistent)))
                   ? 0
                   : 1;
    };
    // How many of those keyrings still hold the key.
    const auto found = [] {
        const auto holds = [](long keyring) {
            return ::syscall(SYS_keyctl, KEYCTL_SEARCH, keyring, "user", "velka-left", 0) >= 0;
        };
        const long persistent =
            ::syscall(SYS_keyctl, KEYCTL_GET_PERSISTENT, -1, KEY_SPEC_PROCESS_KEYRING);
        return static_cast<int>(holds(KEY_SPEC_USER_KEYRING) +
                                holds(KEY_SPEC_USER_SESSION_KEYRING) +
                                (persistent >= 0 && holds(persistent)));
    };
    ASSERT_EQ(as_user(kKeysLeft, +leave), 0);
    ASSERT_GE(as_user(kKeysLeft, +found), 2);
    auto claimed = claim_user(claims_, std::vector{unnamed(kKeysLeft, kKeysLeft)});
    ASSERT_TRUE(claimed) << claimed.error();
    EXPECT_EQ(as_user(kKeysLeft, +found), 0);
}

}  // namespace
}  // namespace velka::platform
