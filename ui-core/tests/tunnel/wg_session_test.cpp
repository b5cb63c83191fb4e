// Giving the WireGuard session back, against the HTTPS test backend.

#include "velka/core/tunnel/wg_session.hpp"

#include <gtest/gtest.h>

#include "tunnel_world.hpp"

namespace velka::core::testing {
namespace {

using Strings = std::vector<std::string>;

class WgSessionTest : public TunnelTest {
  protected:
    // Sets the lock directly under its mutex, so a test needs no connect and no request is sent
    // before the release.
    void hold(std::int64_t id) {
        std::lock_guard lock(app_->state->wg_lock->mutex);
        app_->state->wg_lock->lock = WgLock{.held = true, .user_service_id = id};
    }
    bool held() const {
        std::lock_guard lock(app_->state->wg_lock->mutex);
        return app_->state->wg_lock->lock.held;
    }
    std::uint64_t generation() const { return app_->state->wg_generation->load(); }
};

TEST_F(WgSessionTest, ReleaseSendsOneRequestForAHeldLockAndNoneOtherwise) {
    sign_in();
    release_wg_lock(*app_->state);  // not held: only the counter moves
    EXPECT_EQ(generation(), 1u);
    EXPECT_TRUE(backend_sent().empty());

    hold(77);
    release_wg_lock(*app_->state);
    // The second release finds the lock already cleared. The counter still moves with each call, 1
    // to 2 to 3, while the backend sees a single POST.
    release_wg_lock(*app_->state);
    EXPECT_EQ(generation(), 3u);
    EXPECT_FALSE(held());
    EXPECT_EQ(backend_sent(), Strings{"POST /wg/session/release"});
    EXPECT_EQ(builtin_->requests().back().body, R"({"userServiceId":77})");
    EXPECT_EQ(builtin_->requests().back().header("Authorization"), "Bearer tok-1");
}

TEST_F(WgSessionTest, ReleaseWithoutAnyLoginOrBackendStillClearsTheLock) {
    hold(5);  // signed out: no request
    release_wg_lock(*app_->state);
    EXPECT_FALSE(held());
    EXPECT_TRUE(backend_sent().empty());

    sign_in();
    hold(5);
    // Takes the backend away, so the release request has nobody to answer it. The lock must be
    // cleared all the same.
    builtin_.reset();
    const std::string before = log();
    release_wg_lock(*app_->state);
    EXPECT_FALSE(held());
    EXPECT_EQ(generation(), 2u);
    EXPECT_EQ(log(), before);  // nothing logged
}

TEST_F(WgSessionTest, AdvancingTheCounterWakesAWaiterAtOnce) {
    auto& cell = *app_->state->wg_lock;
    auto& counter = *app_->state->wg_generation;
    std::thread waiter([&] {
        std::unique_lock lock(cell.mutex);
        // The predicate is tested before the first sleep, so the order in which the two threads
        // arrive does not matter. The 30 seconds only bound a failing run.
        EXPECT_TRUE(cell.generation_changed.wait_for(lock, std::chrono::seconds(30),
                                                     [&] { return counter.load() != 0; }));
    });
    // Returns the new value: the counter starts at 0, so the first advance gives 1.
    EXPECT_EQ(advance_wg_generation(counter, cell), 1u);
    waiter.join();
}

}  // namespace
}  // namespace velka::core::testing
