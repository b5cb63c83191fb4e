// Which pool a configuration's traffic goes to: what names the location of the backend's choice.

#include <gtest/gtest.h>

#include "velka/core/tunnel/config_editor.hpp"

namespace velka::core {
namespace {

// Two pools and a direct outbound, after the selector or urltest a case puts first.
std::string config(std::string_view first, std::string_view route) {
    // The text in first must bring its own trailing comma, or be empty, because the pools follow
    // it directly. An outbound put there also becomes the first in the list, which matters when
    // the route has no final.
    return std::string(R"({"outbounds":[)") + std::string(first) +
           R"({"type":"vless","tag":"de-1","server":"127.0.0.1"},)"
           R"({"type":"vless","tag":"nl-1","server":"127.0.0.1"},)"
           R"({"type":"direct","tag":"direct"}],"route":)" +
           std::string(route) + "}";
}

// The walk starts at the route's final, or at the first outbound if there is none, and follows
// each selector to its default, or to its first member without one. With a selector of a selector
// it goes proxy, inner, de-1 and stops at the pool.
TEST(PoolInUse, TheWayFromTheRoutesFinalToAPool) {
    // Dead ends give no pool instead of a guess: the ring a, b, a must end the walk, a missing
    // default fr-1 does not fall back to the member de-1, and a numeric final is not treated as an
    // absent one, which would give de-1.
    const struct {
        const char* what;
        std::string text;
        std::optional<std::string> pool;
    } cases[] = {
        {"a selector's default",
         config(
             R"({"type":"selector","tag":"proxy","outbounds":["de-1","nl-1"],"default":"nl-1"},)",
             R"({"final":"proxy"})"),
         "nl-1"},
        {"a selector without a default: its first",
         config(R"({"type":"selector","tag":"proxy","outbounds":["nl-1","de-1"]},)",
                R"({"final":"proxy"})"),
         "nl-1"},
        {"a selector of a selector",
         config(R"({"type":"selector","tag":"proxy","outbounds":["inner"]},)"
                R"({"type":"selector","tag":"inner","outbounds":["de-1"],"default":"de-1"},)",
                R"({"final":"proxy"})"),
         "de-1"},
        {"a pool itself", config("", R"({"final":"nl-1"})"), "nl-1"},
        {"no final: the first outbound", config("", "{}"), "de-1"},
        {"selectors in a ring",
         config(R"({"type":"selector","tag":"a","default":"b"},)"
                R"({"type":"selector","tag":"b","default":"a"},)",
                R"({"final":"a"})"),
         std::nullopt},
        {"a urltest: sing-box picks",
         config(R"({"type":"urltest","tag":"best","outbounds":["de-1","nl-1"]},)",
                R"({"final":"best"})"),
         std::nullopt},
        {"a selector's default that no outbound has",
         config(R"({"type":"selector","tag":"proxy","outbounds":["de-1"],"default":"fr-1"},)",
                R"({"final":"proxy"})"),
         std::nullopt},
        {"direct", config("", R"({"final":"direct"})"), std::nullopt},
        {"a WireGuard endpoint",
         R"({"endpoints":[{"type":"wireguard","tag":"wg"}],)"
         R"("outbounds":[{"type":"direct","tag":"direct"}],"route":{"final":"wg"}})",
         std::nullopt},
        {"no outbounds", R"({"route":{"final":"de-1"}})", std::nullopt},
        {"a final that is not a text", config("", R"({"final":7})"), std::nullopt},
        {"not JSON", "{", std::nullopt},
    };
    for (const auto& c : cases) {
        // Built for the broken text "{" as well, so the constructor must accept input that is not
        // JSON and leave the empty answer to pool_in_use.
        ConfigEditor editor(c.text);
        EXPECT_EQ(editor.pool_in_use(), c.pool) << c.what;
        // Only read: the text goes on as it came.
        EXPECT_FALSE(editor.written()) << c.what;
    }
}

}  // namespace
}  // namespace velka::core
