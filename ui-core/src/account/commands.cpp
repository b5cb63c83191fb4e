// The account's commands: signing in and out, the stored logins, the password reset, the
// backend's public settings, tariffs and trial, promo codes.

#include "velka/core/commands.hpp"

#include "velka/api/requests/account.hpp"
#include "velka/api/requests/billing.hpp"
#include "velka/api/requests/catalogue.hpp"
#include "velka/core/account/credentials.hpp"
#include "velka/core/account/session_command.hpp"
#include "velka/core/account/sign_in.hpp"
#include "velka/core/app_handle.hpp"
#include "velka/core/app_state.hpp"

namespace velka::core {
namespace {

using enum CommandThread;
using enum ArgType;
using api::ApiClient;

CommandResult get_login(AppHandle& app, const CommandArgs&) {
    return get_login_reply(*app.state.credential_store);
}

CommandResult get_remembered(AppHandle& app, const CommandArgs&) {
    return get_remembered_reply(*app.state.credential_store);
}

CommandResult logout_cmd(AppHandle& app, const CommandArgs&) {
    return logout(app.state);
}

// True when a token or stored credentials exist; the token's validity is not tested.
CommandResult auth_state(AppHandle& app, const CommandArgs&) {
    if (app.state.session_token_slot.get()) return reply_bool(true);
    return reply_bool(load_credentials(*app.state.credential_store).has_value());
}

CommandResult login(AppHandle& app, const CommandArgs& args) {
    return answer(sign_in_with_password(app.state, args.string("login"), args.string("password"),
                                        args.boolean("remember")));
}

CommandResult deeplink_exchange(AppHandle& app, const CommandArgs& args) {
    return answer(exchange_sign_in_link(app.state, args.string("token")));
}

CommandResult account_sign_out(AppHandle& app, const CommandArgs&) {
    sign_out(app.state);
    return reply_null();
}

CommandResult password_reset_request(AppHandle& app, const CommandArgs& args) {
    return direct_reply(api::api_password_reset_request(app.state.api, args.string("email")));
}

CommandResult password_reset_confirm(AppHandle& app, const CommandArgs& args) {
    return direct_reply(api::api_password_reset_confirm(
        app.state.api, args.string("email"), args.string("code"), args.string("password")));
}

CommandResult get_branding(AppHandle& app, const CommandArgs&) {
    return direct_reply(api::api_branding_public(app.state.api), api::to_branding_reply);
}

CommandResult get_tariffs(AppHandle& app, const CommandArgs&) {
    return session_reply(
        app.state,
        [](const ApiClient& api, std::string_view token) {
            return api::api_tariffs(api, token, false);
        },
        [](api::TariffsResponse reply) { return api::to_tariff_rows(std::move(reply.tariffs)); });
}

CommandResult start_trial(AppHandle& app, const CommandArgs& args) {
    const auto prefer = args.opt_string("prefer");
    return session_reply(
        app.state,
        [&](const ApiClient& api, std::string_view token) {
            return api::api_trial_start(api, token, prefer);
        },
        api::to_state_reply);
}

// `redeem_promo` and `apply_promo` differ only in how their request reads the reply.
template <auto Request>
CommandResult promo(AppHandle& app, const CommandArgs& args) {
    const std::string& code = args.string("code");
    return session_reply(
        app.state,
        [&](const ApiClient& api, std::string_view token) { return Request(api, token, code); },
        api::to_promo_reply);
}

}  // namespace

std::vector<CommandEntry> account_commands() {
    return {
        {"account_sign_out", Task, {}, account_sign_out},
        {"apply_promo", Task, {{"code", String}}, promo<api::api_promo_apply>},
        {"auth_state", Main, {}, auth_state},
        {"deeplink_exchange", Task, {{"token", String}}, deeplink_exchange},
        {"get_branding", Task, {}, get_branding},
        {"get_login", Main, {}, get_login},
        {"get_remembered", Main, {}, get_remembered},
        {"get_tariffs", Task, {}, get_tariffs},
        {"login", Task, {{"login", String}, {"password", String}, {"remember", Boolean}}, login},
        {"logout", Main, {}, logout_cmd},
        {"password_reset_confirm",
         Task,
         {{"email", String}, {"code", String}, {"password", String}},
         password_reset_confirm},
        {"password_reset_request", Task, {{"email", String}}, password_reset_request},
        {"redeem_promo", Task, {{"code", String}}, promo<api::api_promo_redeem>},
        {"start_trial", Task, {{"prefer", String, true}}, start_trial},
    };
}

}  // namespace velka::core
