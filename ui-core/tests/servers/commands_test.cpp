// The servers' commands through the real table.

#include "velka/core/commands.hpp"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include "backend_app.hpp"
#include "test_commands.hpp"
#include "velka/core/account/credentials.hpp"

namespace velka::core {
namespace {

using testing::kBasePath;

class ServersCommandsTest : public testing::CommandTest {};

TEST_F(ServersCommandsTest, StopSpeedtestRaisesTheFlag) {
    EXPECT_EQ(call("stop_speedtest"), CommandResult("null"));
    EXPECT_TRUE(t_.state->speedtest_stop->load());
}

class PingNodesTest : public testing::BackendAppTest {
  protected:
    // Sends the command and then runs the held tasks, because a reply given from a task arrives
    // only in run_all. The callback writes to the local reply, which lives until after that. If no
    // reply came, an error text takes its place and the comparison fails legibly.
    CommandResult ping_nodes(testing::TestApp& app, std::string_view args) {
        std::optional<CommandResult> reply;
        auto handle = app.handle();
        EXPECT_TRUE(table_.dispatch(handle, "ping_nodes", testing::call_args(args),
                                    [&](CommandResult r) { reply = std::move(r); }));
        app.tasks.run_all();
        return reply.value_or(std::unexpected("<no reply>"));
    }

    const CommandTable table_ = build_command_table();
};

// The request, and the answer once the targets are there: keys as a map, any order.
TEST_F(PingNodesTest, AsksForTheTargetsAndTimesThem) {
    asio::io_context io;
    // Port 0 lets the system pick a free one. The acceptor stays open for the whole test, and the
    // system completes connections to it although nothing here accepts them.
    asio::ip::tcp::acceptor listening(io, {asio::ip::address_v4::loopback(), 0});
    const auto open = std::to_string(listening.local_endpoint().port());
    const auto closed = std::to_string(test::closed_port());
    struct Row {
        std::string args;
        std::string reply;
        std::string request;
        std::map<std::string, bool> reached;  // code: a non-negative latency
        std::string error;
    };
    // Optional arguments turn into query parameters only when they have a value, so a null
    // `prefer` gives the same request as none. With `de` listed twice, first on the open port and
    // then on the closed one, the result is that of the later target. A port of 70000, above the
    // limit of 65535, or a target without a host fails the whole reply instead of being skipped.
    const Row rows[] = {
        {"{}", "{}", "GET /nodes/ping-targets", {}, ""},
        {R"({"prefer":"vless","userServiceId":7})",
         R"({"targets":[]})",
         "GET /nodes/ping-targets?prefer=vless&userServiceId=7",
         {},
         ""},
        {R"({"prefer":null})",
         R"({"targets":[{"code":"de","host":"127.0.0.1","port":)" + closed +
             R"(},{"code":"nl","host":"127.0.0.1","port":)" + open + "}]}",
         "GET /nodes/ping-targets",
         {{"de", false}, {"nl", true}},
         ""},
        {"{}",
         R"({"targets":[{"code":"de","host":"127.0.0.1","port":)" + open +
             R"(},{"code":"de","host":"127.0.0.1","port":)" + closed + "}]}",
         "GET /nodes/ping-targets",
         {{"de", false}},
         ""},
        {"{}",
         R"({"targets":[{"code":"de","host":"127.0.0.1","port":70000}]})",
         "GET /nodes/ping-targets",
         {},
         "Неожиданный ответ сервера."},
        {"{}",
         R"({"targets":[{"code":"de","port":443}]})",
         "GET /nodes/ping-targets",
         {},
         "Неожиданный ответ сервера."},
    };
    for (const auto& row : rows) {
        // A new backend and app for each row, so the recorded requests belong to this row alone
        // and no session state carries over.
        builtin_ = start_backend();
        auto app = make_app();
        app->state->session_token_slot.set("tok");
        builtin_->on("GET", kBasePath + "/nodes/ping-targets", test::Reply{.body = row.reply});
        const auto got = ping_nodes(*app, row.args);
        EXPECT_EQ(sent(*builtin_), std::vector<std::string>{row.request}) << row.args;
        EXPECT_EQ(builtin_->requests().at(0).header("authorization"), "Bearer tok");
        if (!row.error.empty()) {
            // Takes the text from whichever side holds it, so an unexpected success shows its
            // value in the failure message.
            EXPECT_EQ(got ? *got : got.error(), row.error) << row.reply;
            continue;
        }
        ASSERT_TRUE(got.has_value()) << got.error();
        auto parsed = common::json::parse_value(*got);
        ASSERT_TRUE(parsed && parsed->as_object()) << *got;
        std::map<std::string, bool> reached;
        for (const auto& m : *parsed->as_object()) {
            // Starts below the lowest value allowed, so a number that was never written would fail
            // the check against -1.
            double ms = -2;
            ASSERT_TRUE(m.value.to_f64(ms)) << *got;
            EXPECT_GE(ms, -1);
            // -1 marks a target that was not reached. Zero counts as reached, as a loopback
            // connection may take less than a millisecond. Only this yes or no is compared,
            // because the times themselves vary.
            reached[m.key] = ms >= 0;
        }
        EXPECT_EQ(reached, row.reached) << *got;
    }
}

TEST_F(PingNodesTest, TheSessionFramesTexts) {
    builtin_ = start_backend();
    auto app = make_app();
    // With neither a token nor saved credentials there is nothing to sign in with, which gives a
    // different error from the expired session below.
    EXPECT_EQ(ping_nodes(*app, "{}"),
              CommandResult(std::unexpected(testing::not_authenticated_error())));

    // An old token and saved credentials lead through both refusals: the request gets a 401, and
    // so does the new login with the saved password. Only then is the session reported as expired,
    // and the token is cleared so that it is not used again.
    app->state->session_token_slot.set("old");
    ASSERT_TRUE(save_credentials(*app->credentials, "u@x", "pw"));
    builtin_->on("GET", kBasePath + "/nodes/ping-targets",
                 test::Reply{.status = 401, .body = R"({"error":"unauthorized"})"});
    builtin_->on("POST", kBasePath + "/desktop/auth",
                 test::Reply{.status = 401, .body = R"({"error":"invalid_credentials"})"});
    EXPECT_EQ(ping_nodes(*app, "{}"),
              CommandResult(std::unexpected(testing::session_expired_error())));
    EXPECT_EQ(app->state->session_token_slot.get(), std::nullopt);
}

}  // namespace
}  // namespace velka::core
