#pragma once

// The account commands' fixture: the real command table on a fresh TestApp whose backend client
// reaches the HTTPS test backends, with what a row checks afterwards (the slot, the three
// credential entries, the new app.log lines). Header-only: used by this folder's tests alone.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "backend_app.hpp"
#include "velka/core/account/credentials.hpp"
#include "velka/core/commands.hpp"
#include "velka/core/session_command.hpp"

namespace velka::core::testing {

const test::Reply k401{.status = 401, .body = R"({"error":"unauthorized"})"};
const std::string kNoNetwork = "Нет связи с сервером. Проверьте интернет.";
const api::StoredLogin kLogin{"u@x", "pw"};

// A sign-in reply with this token.
inline test::Reply signed_in(const std::string& token) {
    return {.body = R"({"deviceId":"d","token":")" + token + R"(","expiresInSec":3600})"};
}

// The page's error of a command: the two session failures by their code's name, with their code
// and text; any other text as it is, without a code.
inline CommandResult error(std::string text) {
    if (text == "not_authenticated")
        return std::unexpected(
            CommandError(ErrorCode::NotAuthenticated, std::string(kNotAuthenticatedText)));
    if (text == "session_expired")
        return std::unexpected(
            CommandError(ErrorCode::SessionExpired, std::string(kSessionExpiredText)));
    return std::unexpected(std::move(text));
}

// What a command leaves behind of the signed-in state.
struct SessionState {
    std::optional<std::string> slot;
    std::optional<std::string> device_jwt;
    std::optional<api::StoredLogin> credentials;
    std::optional<api::StoredLogin> remember;
    bool operator==(const SessionState&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const std::optional<api::StoredLogin>& login) {
    return out << (login ? login->login + "/" + login->password : "none");
}

inline std::ostream& operator<<(std::ostream& out, const SessionState& s) {
    return out << "slot=" << s.slot.value_or("none")
               << " device-jwt=" << s.device_jwt.value_or("none")
               << " credentials=" << s.credentials << " remember=" << s.remember;
}

// The one backend route an account command calls, and whether it goes without the session.
struct CommandRoute {
    std::string_view command;
    std::string_view method;
    std::string_view path;
    bool public_request = false;
};

inline constexpr CommandRoute kCommandRoutes[] = {
    {"apply_promo", "POST", "/promo/apply"},
    {"autopay_cancel", "POST", "/autopay/cancel"},
    {"autopay_list", "GET", "/autopay/list"},
    {"create_payment", "POST", "/payment/create"},
    {"delete_service", "POST", "/service/delete"},
    {"get_branding", "GET", "/branding-public", true},
    {"get_kinds", "GET", "/subscription"},
    {"get_nodes", "GET", "/nodes"},
    {"get_services", "GET", "/subscription"},
    {"get_subscription", "GET", "/subscription"},
    {"get_tariffs", "GET", "/tariffs"},
    {"password_reset_confirm", "POST", "/account/password-reset/confirm", true},
    {"password_reset_request", "POST", "/account/password-reset/request", true},
    {"payment_topup", "POST", "/balance/topup"},
    {"payments_history", "GET", "/payments/history"},
    {"redeem_promo", "POST", "/promo/redeem"},
    {"start_trial", "POST", "/trial/start"},
    {"tv_pair_confirm", "POST", "/tv/pair/confirm"},
};

inline const CommandRoute& route_of(std::string_view command) {
    for (const CommandRoute& r : kCommandRoutes)
        if (r.command == command) return r;
    ADD_FAILURE() << command << " has no route";
    return kCommandRoutes[0];
}

// One command's call against one scripted reply on its route.
struct ReplyCase {
    std::string_view what;
    std::string_view command;
    std::string_view args;
    test::Reply reply;
    CommandResult answer;
    // The request the backend saw: "METHOD target" and its body; an empty `sent` leaves the
    // request unchecked.
    std::string sent{};
    std::string body{};
};

class AccountBackendTest : public BackendAppTest {
  protected:
    AccountBackendTest() : table_(build_command_table()) {}

    // Calls `name` as the page does and runs its task; the one reply.
    CommandResult invoke(TestApp& app, std::string_view name, std::string_view args = "{}") {
        std::optional<CommandResult> reply;
        auto handle = app.handle();
        EXPECT_TRUE(table_.dispatch(handle, name, call_args(args), [&reply](CommandResult r) {
            reply = std::move(r);
        })) << name;
        app.tasks.run_all();
        EXPECT_TRUE(reply.has_value()) << name;
        return reply.value_or(std::unexpected("<no reply>"));
    }

    static SessionState session_of(TestApp& app) {
        return {app.state->session_token_slot.get(), load_device_token(*app.credentials),
                load_credentials(*app.credentials), load_remembered_login(*app.credentials)};
    }

    // Puts `s` in place: the slot and each entry that is given.
    static void set_session(TestApp& app, const SessionState& s) {
        app.state->session_token_slot.set(s.slot);
        if (s.device_jwt) {
            ASSERT_TRUE(save_device_token(*app.credentials, *s.device_jwt));
        }
        if (s.credentials) {
            ASSERT_TRUE(
                save_credentials(*app.credentials, s.credentials->login, s.credentials->password));
        }
        if (s.remember) {
            ASSERT_TRUE(
                save_remembered_login(*app.credentials, s.remember->login, s.remember->password));
        }
    }

    // The app log's lines written since `from` bytes, without their time stamps.
    std::vector<std::string> log_lines(std::size_t from = 0) const {
        std::vector<std::string> lines;
        const std::string log = app_log();
        std::size_t at = from;
        while (at < log.size()) {
            std::size_t end = log.find('\n', at);
            if (end == std::string::npos) end = log.size();
            std::string line = log.substr(at, end - at);
            if (const auto stamp = line.find("] ");
                line.starts_with('[') && stamp != std::string::npos) {
                line.erase(0, stamp + 2);
            }
            lines.push_back(std::move(line));
            at = end + 1;
        }
        return lines;
    }

    // Runs every case on a fresh app signed in with "t" and a stored and remembered login,
    // checking the answer, that exactly one request went out (as `sent` says, when it does), its
    // bearer (none for a public route), and that the session and the log were left alone.
    void run_reply_cases(std::span<const ReplyCase> cases) {
        const SessionState before{"t", "t", kLogin, kLogin};
        for (const ReplyCase& c : cases) {
            const CommandRoute& route = route_of(c.command);
            builtin_ = start_backend();
            auto app = make_app();
            set_session(*app, before);
            builtin_->on(std::string(route.method), kBasePath + std::string(route.path), c.reply);

            EXPECT_EQ(invoke(*app, c.command, c.args), c.answer) << c.what;
            const auto requests = builtin_->requests();
            ASSERT_EQ(requests.size(), 1u) << c.what;
            if (!c.sent.empty()) {
                EXPECT_EQ(sent(*builtin_), std::vector<std::string>{c.sent}) << c.what;
                EXPECT_EQ(requests[0].body, c.body) << c.what;
            }
            EXPECT_EQ(requests[0].header("authorization"), route.public_request ? "" : "Bearer t")
                << c.what;
            EXPECT_EQ(session_of(*app), before) << c.what;
            EXPECT_EQ(log_lines(), std::vector<std::string>{}) << c.what;
        }
    }

    const CommandTable table_;
};

}  // namespace velka::core::testing
