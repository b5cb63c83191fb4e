/*
 * Checks what build_app_state puts into a fresh AppState, and that its session calls reach the
 * token slot and the credential store. The fixture gives each test its own product folder and
 * in-memory store; a test that needs a stored token must save it before calling build(), because
 * the slot is filled while the state is built. TextSlot is tested on its own.
 */
#include "velka/core/app_state.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "temp_dir.hpp"
#include "velka/core/account/credentials.hpp"
#include "velka/platform/testing/memory_credential_store.hpp"

using namespace velka::core;
using velka::platform::MemoryCredentialStore;

namespace {

struct StateFixture : ::testing::Test {
    velka::core::testing::TempProductDir dir;
    std::shared_ptr<MemoryCredentialStore> store = std::make_shared<MemoryCredentialStore>();

    // The state shares the fixture's store, so a test can read back through `store` what the state
    // wrote. A failed build is recorded as a test failure and returns null, so callers check the
    // pointer before using it.
    std::unique_ptr<AppState> build() {
        AppStateOptions o;
        o.credential_store = store;
        auto state = build_app_state(o);
        EXPECT_TRUE(state) << state.error();
        return state ? std::move(*state) : nullptr;
    }
};

}  // namespace

TEST_F(StateFixture, StartsFromTheStoredTokenAndTheCompiledBranding) {
    ASSERT_TRUE(save_device_token(*store, "jwt-1"));
    auto state = build();
    ASSERT_TRUE(state);
    EXPECT_EQ(state->session_token_slot.get(), "jwt-1");
    EXPECT_FALSE(state->brand_config.api_base.empty());
    EXPECT_EQ(state->wg_generation->load(), 0u);
    EXPECT_FALSE(state->wg_lock->lock.held);
    EXPECT_FALSE(state->speedtest_stop->load());
    EXPECT_EQ(state->pending_deeplink.get(), std::nullopt);
}

TEST_F(StateFixture, NoStoredTokenStartsSignedOut) {
    auto state = build();
    ASSERT_TRUE(state);
    EXPECT_EQ(state->session_token_slot.get(), std::nullopt);
}

TEST_F(StateFixture, BrokenBrandingIsReportedNotFatal) {
    AppStateOptions o;
    o.credential_store = store;
    // The array is never closed, so the TOML cannot be parsed.
    o.brand_toml = "brand = [";
    auto state = build_app_state(o);
    ASSERT_FALSE(state);
    EXPECT_TRUE(state.error().starts_with("valid velka.toml: ")) << state.error();
}

TEST_F(StateFixture, SessionStoreWorksOnTheSlotAndTheStore) {
    auto state = build();
    ASSERT_TRUE(state);
    velka::api::SessionStore& session = state->session;
    session.set_token("t2");
    EXPECT_EQ(state->session_token_slot.get(), "t2");
    session.save_device_token("t2");
    EXPECT_EQ(load_device_token(*store), "t2");
    // Written straight to the store, so the session finds it only if it reads that same store.
    ASSERT_TRUE(save_credentials(*store, "a", "b"));
    EXPECT_EQ(session.load_credentials(), (velka::api::StoredLogin{"a", "b"}));
    session.delete_credentials();
    session.delete_device_token();
    EXPECT_EQ(session.load_credentials(), std::nullopt);
    EXPECT_EQ(load_device_token(*store), std::nullopt);
}

TEST(TextSlot, TakeLeavesItEmptyAndTheLastStoreWins) {
    TextSlot slot;
    slot.set("first");
    slot.set("second");
    EXPECT_EQ(slot.take(), "second");
    EXPECT_EQ(slot.take(), std::nullopt);

    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&slot, i] {
            // Each thread writes a single digit, 0 to 3, so whichever write comes last leaves one
            // character; an empty slot would give a size of 0.
            for (int k = 0; k < 200; ++k) {
                slot.set(std::to_string(i));
                (void)slot.get();
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(slot.get().value_or("").size(), 1u);
}
