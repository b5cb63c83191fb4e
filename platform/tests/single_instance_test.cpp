#include "velka/platform/single_instance.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "velka/test_support/temp_dir.hpp"

namespace velka::platform {
namespace {

class SingleInstanceTest : public ::testing::Test {
  protected:
    velka::test::TempDir tmp_;
    const std::filesystem::path socket_ = tmp_.path / "run" / "instance.sock";
};

struct Inbox {
    std::mutex m;
    std::condition_variable cv;
    std::vector<InstanceArgs> got;

    SecondInstanceHandler handler() {
        return [this](InstanceArgs a) {
            std::lock_guard lock(m);
            got.push_back(std::move(a));
            cv.notify_all();
        };
    }
};

TEST_F(SingleInstanceTest, SecondClaimHandsItsArgumentsToTheFirst) {
    Inbox inbox;
    auto first = claim_single_instance(socket_, {{"velka_vpn"}, "/"}, inbox.handler());
    ASSERT_TRUE(first.has_value()) << first.error();
    ASSERT_NE(*first, nullptr);

    const InstanceArgs second_args{{"/usr/bin/velka_vpn", "velkavpn://auth?token=a b", ""},
                                   "/home"};
    auto second = claim_single_instance(socket_, second_args, [](InstanceArgs) { FAIL(); });
    ASSERT_TRUE(second.has_value()) << second.error();
    EXPECT_EQ(*second, nullptr);

    std::unique_lock lock(inbox.m);
    ASSERT_TRUE(
        inbox.cv.wait_for(lock, std::chrono::seconds(5), [&] { return !inbox.got.empty(); }));
    EXPECT_EQ(inbox.got[0].args, second_args.args);
    EXPECT_EQ(inbox.got[0].working_dir, "/home");
}

TEST_F(SingleInstanceTest, NextLaunchBecomesFirstAfterTheFirstEnds) {
    Inbox inbox;
    {
        auto first = claim_single_instance(socket_, {}, inbox.handler());
        ASSERT_TRUE(first.has_value() && *first);
    }
    EXPECT_FALSE(std::filesystem::exists(socket_));
    // A stale socket file left behind by a crashed first instance does not stand in the way.
    {
        auto again = claim_single_instance(socket_, {}, inbox.handler());
        ASSERT_TRUE(again.has_value() && *again);
    }
    auto third = claim_single_instance(socket_, {}, inbox.handler());
    ASSERT_TRUE(third.has_value());
    EXPECT_NE(*third, nullptr);
}

TEST_F(SingleInstanceTest, RefusesAFolderOthersCanEnter) {
    std::filesystem::create_directories(socket_.parent_path());
    ::chmod(socket_.parent_path().c_str(), 0777);
    auto r = claim_single_instance(socket_, {}, [](InstanceArgs) {});
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().find("not a private folder"), std::string::npos) << r.error();
}

TEST_F(SingleInstanceTest, LockHolderThatNeverListensTimesOut) {
    Inbox inbox;
    auto first = claim_single_instance(socket_, {}, inbox.handler());
    ASSERT_TRUE(first.has_value() && *first);
    // The lock stays held but nobody answers on the socket any more.
    std::filesystem::remove(socket_);
    auto r = claim_single_instance(
        socket_, {}, [](InstanceArgs) {}, std::chrono::milliseconds(100));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "the running instance does not answer");
}

}  // namespace
}  // namespace velka::platform
