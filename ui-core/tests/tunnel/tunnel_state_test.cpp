// vpn_disconnect, vpn_status and vpn_stats against a stub service, and with none.

#include <gtest/gtest.h>

#include "tunnel_world.hpp"

namespace velka::core::testing {
namespace {

using Strings = std::vector<std::string>;

class TunnelStateTest : public TunnelTest {};

TEST_F(TunnelStateTest, WithoutAServiceThePollsReadIdleAndDisconnectFails) {
    service_.reset();
    sign_in();
    {
        std::lock_guard lock(app_->state->wg_lock->mutex);
        app_->state->wg_lock->lock = WgLock{.held = true, .user_service_id = 77};
    }
    EXPECT_EQ(call("vpn_status"), R"({"state":"idle","error":null})");
    EXPECT_EQ(call("vpn_stats"), R"({"rx_bytes":0,"tx_bytes":0})");
    const auto stopped = call("vpn_disconnect");
    ASSERT_FALSE(stopped.has_value());
    EXPECT_NE(stopped.error().find("os error"), std::string::npos) << stopped.error();
    // The held session went back first.
    EXPECT_EQ(backend_sent(), Strings{"POST /wg/session/release"});
    EXPECT_FALSE(app_->state->wg_lock->lock.held);
}

TEST_F(TunnelStateTest, RepliesOfTheService) {
    const struct {
        std::optional<std::string> reply;
        std::string status, stats;
        CommandResult disconnect;
    } cases[] = {
        {R"j({"type":"state","state":"error","error":"соединение разорвано (kill-switch активен)"})j",
         R"j({"state":"error","error":"соединение разорвано (kill-switch активен)"})j",
         R"({"rx_bytes":0,"tx_bytes":0})", "\"error\""},
        {R"({"type":"state","state":"connected"})", R"({"state":"connected","error":null})",
         R"({"rx_bytes":0,"tx_bytes":0})", "\"connected\""},
        {R"({"type":"error","message":"bad"})", R"({"state":"idle","error":null})",
         R"({"rx_bytes":0,"tx_bytes":0})", "\"idle\""},
        {R"({"type":"pong"})", R"({"state":"idle","error":null})", R"({"rx_bytes":0,"tx_bytes":0})",
         "\"idle\""},
        {R"({"type":"stats","rx_bytes":18446744073709551615,"tx_bytes":1})",
         R"({"state":"idle","error":null})", R"({"rx_bytes":18446744073709551615,"tx_bytes":1})",
         "\"idle\""},
    };
    for (const auto& c : cases) {
        for (const char* cmd : {"status", "stats", "disconnect"}) service_->on(cmd, c.reply);
        EXPECT_EQ(call("vpn_status"), c.status) << *c.reply;
        EXPECT_EQ(call("vpn_stats"), c.stats) << *c.reply;
        EXPECT_EQ(call("vpn_disconnect"), c.disconnect) << *c.reply;
    }
    // Nothing held: the disconnect only asks the service.
    EXPECT_TRUE(backend_sent().empty());
    EXPECT_EQ(log().find("status"), std::string::npos);
}

TEST_F(TunnelStateTest, AServiceThatNeverAnswers) {
    app_->state->tunnel_links.pipe.timeout = std::chrono::milliseconds(200);
    for (const char* cmd : {"status", "stats", "disconnect"}) service_->on(cmd, std::nullopt);
    EXPECT_EQ(call("vpn_status"), R"({"state":"idle","error":null})");
    EXPECT_EQ(call("vpn_stats"), R"({"rx_bytes":0,"tx_bytes":0})");
    EXPECT_EQ(call("vpn_disconnect"), std::unexpected(std::string("служба не ответила (таймаут)")));
}

}  // namespace
}  // namespace velka::core::testing
