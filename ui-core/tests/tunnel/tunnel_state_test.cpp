// vpn_disconnect, vpn_status, vpn_stats and vpn_traffic against a stub service, and with none.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "tunnel_world.hpp"
#include "velka/common/json.hpp"
#include "velka/common/service_texts.hpp"
#include "velka/core/background/background_work.hpp"
#include "velka/core/tunnel/tunnel_errors.hpp"

namespace velka::core::testing {
namespace {

using Strings = std::vector<std::string>;

// Runs the tunnel commands as the page would and compares their answers with exact texts. The stub
// service is given a reply per command name, is left silent, or is removed, and the tests then
// look at the answer, the commands the service received and the requests the backend received. The
// status and counter polls turn a failing service into an idle or zero answer, while disconnect
// and start report the failure. State lasts through a test, so a later call sees what an earlier
// one left in the watch.
class TunnelStateTest : public TunnelTest {};

// The record vpn_status answers for a service that answered. Connected, the connection's start
// is "{since}" here: the watch's wall clock, read when the tunnel was first seen connected.
std::string answered(std::string_view state, std::string_view error = "null",
                     std::string_view code = "null", bool block = false) {
    // This is a plain raw string, so its braces are single. It is passed to the format call as an
    // argument, and arguments are not parsed for placeholders, so "{since}" comes through
    // untouched.
    const std::string connection =
        state == "connected" ? R"({"kind":"","server":"","name":"","flag":"","since":{since}})"
                             : "null";
    return fmt::format(R"({{"state":"{}","error":{},"code":{},"block":{},"service":"up",)"
                       R"("service_error":null,"singbox_missing":false,"connection":{}}})",
                       state, error, code, block, connection);
}

const std::string kBlockNote =
    " Интернет заблокирован kill-switch, пока вы не подключитесь снова или не нажмёте «Отключить».";

TEST_F(TunnelStateTest, WithoutAServiceThePollsReadIdleAndDisconnectFails) {
    service_.reset();
    sign_in();
    {
        // The guard lives in its own block so that the mutex is free again before the commands
        // run; the disconnect changes this same lock.
        std::lock_guard lock(app_->state->wg_lock->mutex);
        app_->state->wg_lock->lock = WgLock{.held = true, .user_service_id = 77};
    }
    EXPECT_EQ(call("vpn_status"),
              R"({"state":"idle","error":null,"code":null,"block":false,"service":"never",)"
              R"("service_error":null,"singbox_missing":false,"connection":null})");
    EXPECT_EQ(call("vpn_stats"), R"({"rx_bytes":0,"tx_bytes":0})");
    // Unlike the two polls, a disconnect cannot pass for done when nobody answered, so it returns
    // an error that carries the system's cause.
    const auto stopped = call("vpn_disconnect");
    ASSERT_FALSE(stopped.has_value());
    EXPECT_EQ(stopped.error().code, ErrorCode::ServiceUnreachable);
    EXPECT_NE(stopped.error().message.find("os error"), std::string::npos) << stopped.error();
    // The held session went back first.
    EXPECT_EQ(backend_sent(), Strings{"POST /wg/session/release"});
    // The local mark is cleared although the service could not be reached.
    EXPECT_FALSE(app_->state->wg_lock->lock.held);
}

TEST_F(TunnelStateTest, RepliesOfTheService) {
    // One reply serves all three commands, so most rows also show a command receiving a reply of
    // the wrong kind. Stats reads such a reply as zeros, and status reads a pong or a stats reply
    // as idle. The largest counter, 18446744073709551615, passes through unchanged.
    const struct {
        std::optional<std::string> reply;
        std::string status, stats;
        CommandResult disconnect;
    } cases[] = {
        // The service's text read by the table; a disconnect that leaves the block is a failure.
        {R"j({"type":"state","state":"error","error":"соединение разорвано (kill-switch активен)"})j",
         answered("error", "\"VPN-соединение разорвано. Подключитесь снова." + kBlockNote + "\"",
                  R"("kill_switch_blocking")", true),
         R"({"rx_bytes":0,"tx_bytes":0})",
         std::unexpected(
             CommandError(ErrorCode::KillSwitchBlocking,
                          "VPN-соединение разорвано. Подключитесь снова." + kBlockNote))},
        {R"({"type":"state","state":"connected"})", answered("connected"),
         R"({"rx_bytes":0,"tx_bytes":0})", "\"connected\""},
        {R"({"type":"error","message":"bad"})", answered("error", R"("bad")"),
         R"({"rx_bytes":0,"tx_bytes":0})", "\"idle\""},
        // Another user's service: its refusal, as the user reads it, with its code.
        {R"({"type":"error","message":"access denied"})",
         answered("error", common::json::encode(read_service_error(common::kAccessDenied).message),
                  R"("service_in_use")"),
         R"({"rx_bytes":0,"tx_bytes":0})", "\"idle\""},
        {R"({"type":"pong"})", answered("idle"), R"({"rx_bytes":0,"tx_bytes":0})", "\"idle\""},
        {R"({"type":"stats","rx_bytes":18446744073709551615,"tx_bytes":1})", answered("idle"),
         R"({"rx_bytes":18446744073709551615,"tx_bytes":1})", "\"idle\""},
    };
    for (const auto& c : cases) {
        for (const char* cmd : {"status", "stats", "disconnect"}) service_->on(cmd, c.reply);
        const CommandResult status = call("vpn_status");
        std::string expected = c.status;
        // The start time is known only once the status call has run, so the placeholder is filled
        // in afterwards from the watch's record. The 7 is the length of "{since}".
        if (const auto at = expected.find("{since}"); at != std::string::npos) {
            const auto connection = app_->background->tunnel().record().connection;
            ASSERT_TRUE(connection && connection->since) << *c.reply;
            expected.replace(at, 7, std::to_string(*connection->since));
        }
        EXPECT_EQ(status, expected) << *c.reply;
        EXPECT_EQ(call("vpn_stats"), c.stats) << *c.reply;
        EXPECT_EQ(call("vpn_disconnect"), c.disconnect) << *c.reply;
    }
    // Nothing held: the disconnect only asks the service.
    EXPECT_TRUE(backend_sent().empty());
    // Polling repeats often, so none of the status calls above may leave a line in the log.
    EXPECT_EQ(log().find("status"), std::string::npos);
}

// The background reads the service's counters and tells the page; vpn_traffic answers what it
// read without asking the service again.
TEST_F(TunnelStateTest, TheTrafficIsToldByTheBackgroundAndAnsweredWithoutTheService) {
    service_->on("status", R"({"type":"state","state":"connected"})");
    service_->on("stats", R"({"type":"stats","rx_bytes":5000,"tx_bytes":700})");
    // The poll comes first because the traffic tick below is handed the watch's record, which must
    // already say connected.
    ASSERT_TRUE(call("vpn_status"));
    BackgroundWork& background = *app_->background;
    background.set_window_seen(true);
    background.traffic().tick(background.tunnel().record());
    const auto stats_asked = [&] { return std::ranges::count(service_->cmds(), "stats"); };
    ASSERT_EQ(stats_asked(), 1);
    std::vector<std::string> told;
    // The prefix "event tunnel:traffic " is 21 characters long, so what remains is the event's
    // JSON alone.
    for (const auto& e : app_->recorder.seen())
        if (e.starts_with("event tunnel:traffic ")) told.push_back(e.substr(21));
    ASSERT_EQ(told.size(), 1u);
    const auto answer = call("vpn_traffic");
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, told.back());
    // The totals appear at once, but the first rate is 0: a single reading has no earlier one to
    // be measured against.
    EXPECT_NE(answer->find(R"("rx_bytes":5000,"tx_bytes":700,"rates":[0,)"), std::string::npos)
        << *answer;
    // Still one request, the tick's own, so the answer came from what the background had read.
    EXPECT_EQ(stats_asked(), 1);
}

TEST_F(TunnelStateTest, AServiceThatNeverAnswers) {
    // Each silent command waits out this limit, so a short one keeps the three calls below quick.
    app_->state->tunnel_links.pipe.timeout = std::chrono::milliseconds(200);
    for (const char* cmd : {"status", "stats", "disconnect"}) service_->on(cmd, std::nullopt);
    // A service that is there but silent reads the same as an absent one: it has not answered yet,
    // so it is "never" and not "gone".
    EXPECT_EQ(call("vpn_status"),
              R"({"state":"idle","error":null,"code":null,"block":false,"service":"never",)"
              R"("service_error":null,"singbox_missing":false,"connection":null})");
    EXPECT_EQ(call("vpn_stats"), R"({"rx_bytes":0,"tx_bytes":0})");
    EXPECT_EQ(call("vpn_disconnect"),
              std::unexpected(service_unreachable_error("служба не ответила (таймаут)")));
}

// Where the service stopped, the page asks for its start alone (a block it left waits for it).
TEST_F(TunnelStateTest, StartServiceAnswersOnceTheServiceRunsElseWhyNot) {
    EXPECT_EQ(call("start_service"), "null");
    // With the service already running, the command succeeds without sending it anything.
    EXPECT_TRUE(service_->cmds().empty());
    service_.reset();
    // The service's file is looked for in the test's own folder, which does not hold it, so the
    // start fails with the text for a missing file.
    app_->state->tunnel_links.service.client_dir = app_->dir.path;
    EXPECT_EQ(call("start_service"), std::unexpected(CommandError(
                                         ErrorCode::ServiceUnreachable,
                                         "Не удалось запустить VPN-службу. Файл VPN-службы не "
                                         "найден (velka-vpn-service). Переустановите Velka VPN.")));
}

}  // namespace
}  // namespace velka::core::testing
