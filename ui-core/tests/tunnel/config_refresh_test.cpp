// The refresh of the cached tunnel configurations, through `refresh_all`, against the HTTPS test
// backend.

#include "velka/core/tunnel/config_refresh.hpp"

#include <gtest/gtest.h>

#include "tunnel_world.hpp"
#include "velka/core/tunnel/config_cache.hpp"

namespace velka::core::testing {
namespace {

using Strings = std::vector<std::string>;

// Signs in before each test and lets the backend answer a configuration request with the request's
// own target. The text found in the cache then tells which request filled that entry.
class ConfigRefreshTest : public TunnelTest {
  protected:
    void SetUp() override {
        TunnelTest::SetUp();
        sign_in();
        // A test may script the same route again to get another reply; the busy test does so with
        // a 409.
        script("GET", "/vpn-config", test::Handler([](const test::RecordedRequest& r) {
                   return test::Reply{.body = "config for " + r.target};
               }));
    }
};

TEST_F(ConfigRefreshTest, EveryVlessServiceInListOrder) {
    script("GET", "/subscription",
           {.body =
                R"({"services":[{"userServiceId":1,"category":"vless"},)"
                R"({"userServiceId":2,"category":"VLESS"},{"userServiceId":3,"category":"vless "},)"
                R"({"userServiceId":4,"category":"vless"},{"userServiceId":5}]})"});
    // Only services 1 and 4 are fetched. The category has to be exactly "vless": "VLESS", "vless "
    // with its trailing blank and a service without a category are all passed over.
    EXPECT_EQ(call("refresh_all"), "null");
    EXPECT_EQ(backend_sent(), (Strings{"GET /subscription?fresh=1",
                                       "GET /vpn-config?prefer=vless&userServiceId=1&awg=1",
                                       "GET /vpn-config?prefer=vless&userServiceId=4&awg=1"}));
    const auto cache = read_config_cache();
    EXPECT_EQ(cache.vless.size(), 2u);
    EXPECT_EQ(cache.vless.at(4).config,
              "config for " + kBasePath + "/vpn-config?prefer=vless&userServiceId=4&awg=1");
    // A refresh renews a WireGuard entry that is there, but does not create one.
    EXPECT_FALSE(cache.wg_active);
}

TEST_F(ConfigRefreshTest, TheWireGuardEntryIsRenewedWithItsOwnServerAndProto) {
    // The subscription cannot be had: no VLESS fetch, the WireGuard entry all the same.
    script("GET", "/subscription", {.status = 500});
    // Planted with a `ts` of 1 through the whole-cache write, because a store would stamp the
    // current time. The check that `ts` has grown then proves that the renewal stamped the entry
    // anew.
    write_config_cache({.wg_active = WgActive{"awg", 3, "nl", "old", 1}});
    EXPECT_EQ(call("refresh_all"), "null");
    EXPECT_EQ(backend_sent(),
              (Strings{"GET /subscription?fresh=1",
                       "GET /vpn-config?server=nl&prefer=awg&userServiceId=3&awg=1"}));
    auto entry = cache_get_wg_active();
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->proto, "awg");
    EXPECT_EQ(entry->server_code, "nl");
    EXPECT_EQ(entry->config,
              "config for " + kBasePath + "/vpn-config?server=nl&prefer=awg&userServiceId=3&awg=1");
    EXPECT_GT(entry->ts, 1u);

    // Stored by a connect that named no server: renewed without one, not with "server=".
    cache_put_wg_active("wg", 3, "", "old");
    // Marks where the second refresh begins, so the requests of the first are left out of the
    // comparison.
    const auto from = builtin_->request_count();
    EXPECT_EQ(call("refresh_all"), "null");
    EXPECT_EQ(sent(*builtin_, from), (Strings{"GET /subscription?fresh=1",
                                              "GET /vpn-config?prefer=wg&userServiceId=3&awg=1"}));
    EXPECT_EQ(cache_get_wg_active()->server_code, "");
}

TEST_F(ConfigRefreshTest, ABusySessionLeavesTheEntryAndTheTunnelAlone) {
    script("GET", "/subscription", {.body = R"({"services":[]})"});
    // Takes the place of the reply from SetUp, so the renewal of the WireGuard entry is turned
    // down as busy.
    script("GET", "/vpn-config", {.status = 409, .body = R"({"error":"wg_busy"})"});
    cache_put_wg_active("wg", 3, "DE", "old");
    const auto before = cache_get_wg_active();
    EXPECT_EQ(call("refresh_all"), "null");
    // Compares the whole entry with its `ts`, so even storing the old configuration again under a
    // new stamp would fail.
    EXPECT_EQ(cache_get_wg_active(), before);
    // Unlike a connect that is told busy, a refresh sends the page no event and the service no
    // command.
    EXPECT_TRUE(app_->recorder.seen().empty());
    EXPECT_TRUE(service_->lines().empty());
}

TEST_F(ConfigRefreshTest, SignedOutSendsNothing) {
    // SetUp has signed in already, so the token is taken away again here.
    app_->state->session_token_slot.set(std::nullopt);
    cache_put_wg_active("wg", 3, "DE", "old");
    const auto before = read_config_cache();
    EXPECT_EQ(call("refresh_all"), "null");
    EXPECT_TRUE(backend_sent().empty());
    EXPECT_EQ(read_config_cache(), before);
}

TEST_F(ConfigRefreshTest, OverlappingRefreshesKeepEachOthersEntries) {
    script("GET", "/subscription",
           {.body = R"({"services":[{"userServiceId":1,"category":"vless"}]})"});
    cache_put_wg_active("wg", 3, "DE", "old");
    // Both refreshes run on the same AppState and cache file, and either may store first. Whatever
    // the order, the VLESS entry and the renewed WireGuard entry must both be there at the end.
    std::thread other([&] { refresh_config_cache(*app_->state); });
    refresh_config_cache(*app_->state);
    // Joined before the read, so that both refreshes have made their stores.
    other.join();
    const auto cache = read_config_cache();
    EXPECT_EQ(cache.vless.size(), 1u);
    ASSERT_TRUE(cache.wg_active);
    EXPECT_NE(cache.wg_active->config, "old");
}

}  // namespace
}  // namespace velka::core::testing
