/*
 * Runs the heartbeat task on the test's own thread against a test backend whose answers are
 * scripted. The task shares a generation counter and a lock cell with the fixture, and it goes on
 * only while the counter still equals the generation it was given. A 409 in that state gives up
 * the lock, advances the counter and emits the busy event. Once the counter has moved, the task
 * ends without touching the lock or telling the page.
 */
#include "velka/core/tunnel/wg_heartbeat.hpp"

#include <gtest/gtest.h>

#include "test_app.hpp"
#include "velka/test_support/backend_world.hpp"

namespace velka::core {
namespace {

using api::testing::kHostA;
using api::testing::origin_of;

class WgHeartbeatTest : public api::testing::BackendWorld {
  protected:
    void SetUp() override {
        BackendWorld::SetUp();
        backend_ = start_backend();
        // Equal to the generation heartbeat() hands out, so by default the task owns the lock.
        // Tests make it stale by storing another number.
        counter_->store(5);
        lock_->lock.held = true;
    }

    WgHeartbeat heartbeat() {
        WgHeartbeat hb{.client = client(origin_of(kHostA) + "/api/v1/velka",
                                        {test::connect_to(kHostA, backend_->port())}),
                       .token = "tok-1",
                       .user_service_id = 7,
                       .generation = 5,
                       .wg_generation = counter_,
                       .wg_lock = lock_};
        hb.options.period = std::chrono::milliseconds(1);
        // No service listens there: the Disconnect fails at once and is ignored.
        hb.options.pipe.socket_path = home_.path / "no-service.sock";
        hb.options.pipe.timeout = std::chrono::milliseconds(200);
        return hb;
    }

    testing::TestApp app_;
    std::unique_ptr<test::TestBackend> backend_;
    std::shared_ptr<std::atomic<std::uint64_t>> counter_ =
        std::make_shared<std::atomic<std::uint64_t>>();
    std::shared_ptr<WgLockCell> lock_ = std::make_shared<WgLockCell>();
};

TEST_F(WgHeartbeatTest, OtherStatusesKeepBeatingUntilA409LosesTheLock) {
    // The call below is synchronous and comes back because of the 409. The 401 and 503 before it
    // must not stop the beating.
    backend_->on_sequence("POST", "/api/v1/velka/wg/session/heartbeat",
                          {{.status = 401}, {.status = 503}, {.status = 200}, {.status = 409}});
    wg_heartbeat_task(app_.handle(), heartbeat());

    const auto sent = backend_->requests();
    ASSERT_EQ(sent.size(), 4u);
    for (const auto& r : sent) {
        EXPECT_EQ(r.body, R"({"userServiceId":7})");
        EXPECT_EQ(r.header("Authorization"), "Bearer tok-1");  // never renewed
    }
    // Losing the lock also advances the counter, from 5 to 6.
    EXPECT_EQ(counter_->load(), 6u);
    EXPECT_FALSE(lock_->lock.held);
    EXPECT_EQ(app_.recorder.seen(),
              (std::vector<std::string>{
                  R"(event wg:busy {"holderLabel":null,"holderStale":false,"freeInSec":0})"}));
    EXPECT_NE(app_log().find("wg: lock lost — evicted by another device"), std::string::npos);
}

TEST_F(WgHeartbeatTest, ReleasedLockEndsTheTaskSilently) {
    // Released before the first wake: nothing is sent.
    counter_->store(6);
    wg_heartbeat_task(app_.handle(), heartbeat());
    EXPECT_EQ(backend_->request_count(), 0u);

    // Released while a heartbeat is under way and answered 409: the new tunnel and lock stay.
    counter_->store(5);
    backend_->on("POST", "/api/v1/velka/wg/session/heartbeat",
                 test::Handler([&](const test::RecordedRequest&) {
                     // Plays a newer connect while the request is open: 7 no longer matches the
                     // task's 5, so its 409 speaks of an old lock.
                     counter_->store(7);
                     lock_->lock.held = true;
                     return test::Reply{.status = 409};
                 }));
    wg_heartbeat_task(app_.handle(), heartbeat());
    EXPECT_EQ(backend_->request_count(), 1u);
    EXPECT_EQ(counter_->load(), 7u);
    EXPECT_TRUE(lock_->lock.held);
    EXPECT_TRUE(app_.recorder.seen().empty());
    EXPECT_EQ(app_log().find("lock lost"), std::string::npos);
}

TEST_F(WgHeartbeatTest, SpawnRunsTheTaskOnTheRuntime) {
    counter_->store(6);  // ends at its first check
    AppHandle handle = app_.handle();
    // Spawning only queues the job, which is why the queue is checked before it is run.
    spawn_wg_heartbeat(handle, heartbeat());
    ASSERT_EQ(app_.tasks.jobs.size(), 1u);
    app_.tasks.run_all();
    EXPECT_EQ(backend_->request_count(), 0u);
}

}  // namespace
}  // namespace velka::core
