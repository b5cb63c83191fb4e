// The tunnel configuration fetch's diagnostic line and the WireGuard pool change.

#include "velka/core/tunnel/vpn_config.hpp"

#include <gtest/gtest.h>

#include "tunnel_world.hpp"
#include "velka/core/session_command.hpp"
#include "velka/core/tunnel/config_cache.hpp"
#include "velka/core/tunnel/tunnel_errors.hpp"

namespace velka::core::testing {
namespace {

using Strings = std::vector<std::string>;

TEST(AwgDiagLine, NamesTheQuotedKeysOfAWireGuardConfiguration) {
    const struct {
        std::optional<std::string_view> server;
        std::string_view config;
        std::optional<std::string> line;
    } cases[] = {
        {"DE",
         R"({"type":"wireguard","jc":4,"jmin":1,"jmax":9,"s1":1,"s2":2,"h1":1,"h2":2,"h3":3,"h4":4})",
         R"([awg-diag] backend WG-config server=Some("DE"): AWG fields=[jc,jmin,jmax,s1,s2,h1,h2,h3,h4] count=9)"},
        {std::nullopt, R"({"type":"wireguard"})",
         "[awg-diag] backend WG-config server=None: AWG fields=[] count=0"},
        // A quoted "jcx" is not "jc"; a string value "h1" counts like a key.
        {std::nullopt, R"({"type":"wireguard","jcx":1,"name":"h1"})",
         "[awg-diag] backend WG-config server=None: AWG fields=[h1] count=1"},
        // A crafted server code stays on its line.
        {"a\"\n[x] b\\", R"({"type":"wireguard"})",
         R"([awg-diag] backend WG-config server=Some("a\"\n[x] b\\"): AWG fields=[] count=0)"},
        {"DE", R"({"type":"vless","jc":1})", std::nullopt},
        {"DE", "wireguard", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(awg_diag_line(c.server, c.config), c.line) << c.config;
}

class PoolChangeTest : public TunnelTest {
  protected:
    void SetUp() override {
        TunnelTest::SetUp();
        sign_in();
    }
};

const std::string kWg = R"({"endpoints":[{"type":"wireguard"}]})";

TEST_F(PoolChangeTest, StoresTheNewPoolAsTheActiveWireGuardEntry) {
    script("GET", "/vpn-config", {.body = kWg});
    EXPECT_EQ(call("wg_change_pool", R"({"serverCode":"DE","userServiceId":3})"), "null");
    EXPECT_EQ(cache_get_wg_active(), (WgActive{"wg", 3, "DE", kWg, cache_get_wg_active()->ts}));
    EXPECT_TRUE(logged("wg: pool change applied (peer moved)"));
    EXPECT_TRUE(logged(R"([awg-diag] backend WG-config server=Some("DE"): AWG fields=[] count=0)"));

    // "auto" leaves the server to the backend and is stored as it came.
    EXPECT_EQ(call("wg_change_pool", R"({"serverCode":"auto","userServiceId":3})"), "null");
    EXPECT_EQ(cache_get_wg_active()->server_code, "auto");
    // Without a service: nothing stored.
    EXPECT_EQ(call("wg_change_pool", R"({"serverCode":"NL"})"), "null");
    EXPECT_EQ(cache_get_wg_active()->server_code, "auto");
    EXPECT_EQ(backend_sent(), (Strings{"GET /vpn-config?server=DE&prefer=wg&userServiceId=3&awg=1",
                                       "GET /vpn-config?prefer=wg&userServiceId=3&awg=1",
                                       "GET /vpn-config?server=NL&prefer=wg&awg=1"}));
    // The pool change leaves the lock, the counter and the service alone.
    EXPECT_EQ(app_->state->wg_generation->load(), 0u);
    EXPECT_TRUE(service_->lines().empty());
}

TEST_F(PoolChangeTest, BusyOfflineAndOtherErrors) {
    script("GET", "/vpn-config", {.status = 409, .body = R"({"error":"wg_busy"})"});
    EXPECT_EQ(call("wg_change_pool", R"({"serverCode":"DE","userServiceId":3})"),
              std::unexpected(wg_busy_error()));
    EXPECT_EQ(app_->recorder.seen(),
              Strings{R"(event wg:busy {"holderLabel":null,"holderStale":false,"freeInSec":0})"});
    EXPECT_TRUE(logged("wg: pool change blocked (busy on another device)"));

    script("GET", "/vpn-config", {.status = 401});
    EXPECT_EQ(
        call("wg_change_pool", R"({"serverCode":"DE","userServiceId":3})"),
        std::unexpected(CommandError(ErrorCode::SessionExpired, std::string(kSessionExpiredText))));

    // Unreachable, even with a WireGuard entry cached: a pool change needs the backend.
    cache_put_wg_active("wg", 3, "DE", kWg);
    sign_in();
    builtin_.reset();
    EXPECT_EQ(call("wg_change_pool", R"({"serverCode":"DE","userServiceId":3})"),
              std::unexpected(offline_pool_change_error()));
    EXPECT_TRUE(logged("wg: смена пула офлайн — блок"));

    EXPECT_FALSE(call("wg_change_pool", R"({"userServiceId":3})").has_value());
}

}  // namespace
}  // namespace velka::core::testing
