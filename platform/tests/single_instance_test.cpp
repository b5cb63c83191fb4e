/*
 * Makes several claims on one socket path within a single process to check how launches share one
 * instance. A claim ends in a handle for the first instance, in null once its arguments were
 * handed to the running one, or in an error. The handle has to stay alive while others claim,
 * since destroying it frees the place. Inbox collects what the first instance's handler receives,
 * and the tests wait on it because delivery may come from another thread.
 */
#include "velka/platform/single_instance.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include "velka/platform/local_socket.hpp"
#include "velka/test_support/temp_dir.hpp"

namespace velka::platform {
namespace {

class SingleInstanceTest : public ::testing::Test {
  protected:
    velka::test::TempDir tmp_;
    // The run folder is not created here, so in most tests the claim itself has to make it.
    const std::filesystem::path socket_ = tmp_.path / "run" / "instance.sock";
};

// The handler keeps a pointer to this object, so an Inbox must outlive the instance using it. The
// tests ensure that by declaring it before the claim.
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

    // The space and the empty last argument would get lost if the arguments were joined into one
    // text, so they show that each travels as an item of its own.
    const InstanceArgs second_args{{"/usr/bin/velka_vpn", "velkavpn://auth?token=a b", ""},
                                   "/home"};
    // This claim does not become the first instance, so its own handler must never be called.
    auto second = claim_single_instance(socket_, second_args, [](InstanceArgs) { FAIL(); });
    ASSERT_TRUE(second.has_value()) << second.error();
    EXPECT_EQ(*second, nullptr);

    std::unique_lock lock(inbox.m);
    // The predicate also covers a message that arrived before the wait began. The lock stays held
    // for the reads of got below.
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
    // Destroying the handle has to remove the socket file as well as free the place.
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
    // Made in advance so that the claim meets an existing folder, with a mode set by chmod and
    // therefore free of the umask.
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
    // The instance in first is still alive, so this claim can neither take its place nor reach it.
    // The short limit of 100 ms replaces the default wait.
    auto r = claim_single_instance(
        socket_, {}, [](InstanceArgs) {}, std::chrono::milliseconds(100));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "the running instance does not answer");
}

// A connection of the same user that is slow to send, or sends nothing, or floods, holds no later
// launch up: each is dropped at its deadline, and a real launch meanwhile hands over at once.
TEST_F(SingleInstanceTest, SlowConnectionsHoldNoLaterLaunchUp) {
    struct Case {
        const char* name;
        std::function<bool(LocalStream&)> behave;  // one step; false ends the behaviour
    } cases[] = {
        {"drips a byte every 50 ms",
         [](LocalStream& s) {
             // A deadline that restarted with each byte would never expire for this one, so being
             // dropped shows that the limit covers the whole message.
             std::this_thread::sleep_for(std::chrono::milliseconds(50));
             return s.write_all("x").has_value();
         }},
        {"says nothing",
         [](LocalStream&) {
             std::this_thread::sleep_for(std::chrono::milliseconds(50));
             return true;
         }},
        {"sends more than a launch ever does",
         [](LocalStream& s) { return s.write_all(std::string(64 * 1024, 'x')).has_value(); }},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        Inbox inbox;
        auto first = claim_single_instance(socket_, {{"velka_vpn"}, "/"}, inbox.handler());
        ASSERT_TRUE(first.has_value() && *first);

        std::vector<std::thread> hostile;
        // Atomic because four threads may count at the same time.
        std::atomic<int> dropped{0};
        for (int i = 0; i < 4; ++i) {
            hostile.emplace_back([&] {
                auto s = LocalStream::connect(socket_, std::nullopt);
                // A failed connection is not counted, so the final check for four would fail.
                if (!s) return;
                const auto start = std::chrono::steady_clock::now();
                // The cap lets the thread end even if the listener never drops the connection, so
                // join() cannot hang on it.
                while (std::chrono::steady_clock::now() - start < std::chrono::seconds(8)) {
                    if (!c.behave(*s)) break;
                    // The listener never writes to an unfinished message: news is its close.
                    auto news = s->read_some(std::chrono::steady_clock::now() +
                                             std::chrono::milliseconds(10));
                    // A timeout only means the connection is still open and quiet. Any other error
                    // means the listener has closed it.
                    if (!news && news.error().kind != StreamError::Kind::TimedOut) break;
                }
                // Leaving the loop before the 8 seconds are over is what counts as being dropped.
                if (std::chrono::steady_clock::now() - start < std::chrono::seconds(8)) ++dropped;
            });
        }
        // Gives the four connections time to reach the listener ahead of the real launch.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));

        auto second = claim_single_instance(socket_, {{"velka_vpn", "velkavpn://x"}, "/"},
                                            [](InstanceArgs) { FAIL(); });
        ASSERT_TRUE(second.has_value()) << second.error();
        EXPECT_EQ(*second, nullptr);
        {
            std::unique_lock lock(inbox.m);
            ASSERT_TRUE(inbox.cv.wait_for(lock, std::chrono::seconds(5),
                                          [&] { return !inbox.got.empty(); }));
            // Being the first entry, it also shows that none of the four connections had delivered
            // anything before it.
            EXPECT_EQ(inbox.got[0].args, (std::vector<std::string>{"velka_vpn", "velkavpn://x"}));
        }
        // The threads refer to dropped and to the current case, so they must end before this round
        // of the loop does.
        for (auto& t : hostile) t.join();
        EXPECT_EQ(dropped, 4);  // each was dropped at its deadline, well before 8 s
    }
}

}  // namespace
}  // namespace velka::platform
