// The account's commands: signing in and out, the stored logins, the password reset, the
// backend's public settings, tariffs and trial, promo codes; the subscription and its services,
// payments and top-ups, autopay, TV pairing, and creating an account.

#include "velka/core/commands.hpp"

#include <algorithm>
#include <iterator>

#include "velka/api/requests/account.hpp"
#include "velka/api/requests/auth.hpp"
#include "velka/api/requests/billing.hpp"
#include "velka/api/requests/catalogue.hpp"
#include "velka/core/account/account_replies.hpp"
#include "velka/core/account/credentials.hpp"
#include "velka/core/account/registration.hpp"
#include "velka/core/account/sign_in.hpp"
#include "velka/core/account/subscription.hpp"
#include "velka/core/app_handle.hpp"
#include "velka/core/app_state.hpp"
#include "velka/core/session_command.hpp"

namespace velka::core {
namespace {

using enum CommandThread;
using enum ArgType;
using api::ApiClient;

// The store is reached through a pointer that is dereferenced without a test, so it must be set
// before commands are served. The same holds for get_remembered and auth_state.
CommandResult get_login(AppHandle& app, const CommandArgs&) {
    return get_login_reply(*app.state.credential_store);
}

CommandResult get_remembered(AppHandle& app, const CommandArgs&) {
    return get_remembered_reply(*app.state.credential_store);
}

// Registered under the name "logout". It hands back the result of logout unchanged, whereas
// account_sign_out answers null.
CommandResult logout_cmd(AppHandle& app, const CommandArgs&) {
    return logout(app.state);
}

// True when a token or stored credentials exist; the token's validity is not tested.
CommandResult auth_state(AppHandle& app, const CommandArgs&) {
    // The token in memory is looked at first, so the credential store is read only when no token
    // is held.
    if (app.state.session_token_slot.get()) return reply_bool(true);
    return reply_bool(load_credentials(*app.state.credential_store).has_value());
}

// All three arguments are required, "remember" included: the page has to state the choice, as no
// default is applied here.
CommandResult login(AppHandle& app, const CommandArgs& args) {
    return answer(sign_in_with_password(app.state, args.string("login"), args.string("password"),
                                        args.boolean("remember")));
}

// The token of the link goes on as received; any failure of the exchange becomes the command's
// error through answer, as with a password sign-in.
CommandResult deeplink_exchange(AppHandle& app, const CommandArgs& args) {
    return answer(exchange_sign_in_link(app.state, args.string("token")));
}

// The page gets null once sign_out returns, so it learns nothing more about the sign-out from this
// reply.
CommandResult account_sign_out(AppHandle& app, const CommandArgs&) {
    sign_out(app.state);
    return reply_null();
}

// Goes through direct_reply with the client alone and no session token, since someone who forgot
// the password cannot sign in to obtain one.
CommandResult password_reset_request(AppHandle& app, const CommandArgs& args) {
    return direct_reply(api::api_password_reset_request(app.state.api, args.string("email")));
}

// A password just reset makes the remembered one stale: the remembered login stays, its password
// is forgotten (a failure to rewrite it leaves it as it was).
CommandResult password_reset_confirm(AppHandle& app, const CommandArgs& args) {
    // The reply is kept in a variable because the stored login is touched only after the outcome
    // is known, and the page still gets this same reply afterwards.
    CommandResult reply = direct_reply(api::api_password_reset_confirm(
        app.state.api, args.string("email"), args.string("code"), args.string("password")));
    // A refused reset, for example with a wrong code, leaves the remembered password in place, as
    // it may still be valid. With no remembered login there is nothing to rewrite, and none is
    // created.
    if (reply) {
        if (auto remembered = load_remembered_login(*app.state.credential_store))
            (void)save_remembered_login(*app.state.credential_store, remembered->login, "");
    }
    return reply;
}

// Needs no session token, so the page can ask for it before anyone has signed in.
CommandResult get_branding(AppHandle& app, const CommandArgs&) {
    return direct_reply(api::api_branding_public(app.state.api), to_branding_reply);
}

// Unlike the branding, tariffs are asked for with the session token. Each tariff becomes one row
// in the order received.
CommandResult get_tariffs(AppHandle& app, const CommandArgs&) {
    return session_reply(
        app.state,
        [](const ApiClient& api, std::string_view token) {
            return api::api_tariffs(api, token, false);
        },
        [](api::TariffsResponse reply) { return to_tariff_rows(std::move(reply.tariffs)); });
}

CommandResult start_trial(AppHandle& app, const CommandArgs& args) {
    const auto prefer = args.opt_string("prefer");
    // The optional preference is captured by reference and passed on even when absent.
    // to_state_reply then keeps just the state and the error of the trial reply.
    return session_reply(
        app.state,
        [&](const ApiClient& api, std::string_view token) {
            return api::api_trial_start(api, token, prefer);
        },
        to_state_reply);
}

// `redeem_promo` and `apply_promo` differ only in how their request reads the reply.
template <auto Request>
CommandResult promo(AppHandle& app, const CommandArgs& args) {
    // Request is a template argument, so each instantiation is a plain function that the command
    // table can name. A request used here has to accept the client, the token and the code, and
    // return something to_promo_reply takes.
    const std::string& code = args.string("code");
    return session_reply(
        app.state,
        [&](const ApiClient& api, std::string_view token) { return Request(api, token, code); },
        to_promo_reply);
}

// The page offers amounts in this range; others are refused before anything is sent.
constexpr double kMinTopup = 1.0;
constexpr double kMaxTopup = 5000.0;
// The limits appear in this text as digits, so it has to change together with kMinTopup and
// kMaxTopup.
constexpr std::string_view kTopupRange = "Сумма пополнения — от 1 до 5000 ₽";

// An absent flag and an explicit false are treated alike.
bool fresh_arg(const CommandArgs& args) {
    return args.opt_boolean("fresh").value_or(false);
}

// The only command here that passes selectors to fetch_subscription. Without either, the call
// equals the one get_services makes, and just the conversion of the result differs.
CommandResult get_subscription(AppHandle& app, const CommandArgs& args) {
    const auto prefer = args.opt_string("prefer");
    return answer(
        fetch_subscription(app.state, prefer, args.opt_i64("userServiceId"), fresh_arg(args)),
        to_account_state);
}

// Answers with the service part of the subscription alone. A service lacking a category is left
// out, and one lacking a name gets the default name.
CommandResult get_services(AppHandle& app, const CommandArgs& args) {
    return answer(fetch_subscription(app.state, std::nullopt, std::nullopt, fresh_arg(args)),
                  [](api::Subscription s) { return to_service_rows(std::move(s.services)); });
}

// The fetch is never marked fresh, and the rows carry only category, name and id, without the
// expiry and status that get_services adds.
CommandResult get_kinds(AppHandle& app, const CommandArgs&) {
    return answer(fetch_subscription(app.state, std::nullopt, std::nullopt, false),
                  [](api::Subscription s) { return to_kind_rows(std::move(s.services)); });
}

// No converter is given, so the backend's reply goes to the page in its own form.
CommandResult delete_service(AppHandle& app, const CommandArgs& args) {
    const std::int64_t id = args.i64("userServiceId");
    return session_reply(app.state, [&](const ApiClient& api, std::string_view token) {
        return api::api_service_delete(api, token, id);
    });
}

CommandResult create_payment(AppHandle& app, const CommandArgs& args) {
    // The arguments are read before the session is involved. The lambda refers to these locals, so
    // the request has to run before this function returns.
    const std::int64_t service_id = args.i64("serviceId");
    const std::string& email = args.string("email");
    const std::string& pay_system = args.string("paySystem");
    return session_reply(
        app.state,
        [&](const ApiClient& api, std::string_view token) {
            return api::api_payment_create(api, token, service_id, email, pay_system);
        },
        to_payment_result);
}

CommandResult payment_topup(AppHandle& app, const CommandArgs& args) {
    const double amount = args.f64("amount");
    // Phrased as "not inside the range" to catch NaN, for which both comparisons are false. With
    // 5000 the test passes and the request is sent; with 5000.5 or 0 the page gets the range text
    // and no request is made.
    if (!(amount >= kMinTopup && amount <= kMaxTopup)) {
        return std::unexpected(std::string(kTopupRange));
    }
    return session_reply(
        app.state,
        [&](const ApiClient& api, std::string_view token) {
            return api::api_balance_topup(api, token, amount);
        },
        to_pay_url_reply);
}

CommandResult payments_history(AppHandle& app, const CommandArgs&) {
    return session_reply(app.state, api::api_payments_history,
                         [](api::PaymentsHistoryResponse reply) {
                             std::vector<PaymentRow> rows;
                             // The number of rows equals the number of items, so reserving once
                             // avoids regrowth while back_inserter appends.
                             rows.reserve(reply.items.size());
                             std::ranges::transform(std::move(reply.items),
                                                    std::back_inserter(rows), to_payment_row);
                             return rows;
                         });
}

// Only the list inside the reply is answered; an account without autopay entries yields whatever
// empty list the backend sent, not an error.
CommandResult autopay_list(AppHandle& app, const CommandArgs&) {
    return session_reply(app.state, api::api_autopay_list,
                         [](api::AutopayListResponse reply) { return std::move(reply.items); });
}

// A completed request is not proof that something was cancelled: the page reads that from the
// deleted value answered here.
CommandResult autopay_cancel(AppHandle& app, const CommandArgs&) {
    return session_reply(app.state, api::api_autopay_cancel,
                         [](api::AutopayCancelResponse reply) { return reply.deleted; });
}

// A reply without a device id is still a success and answers "", so the page cannot tell a missing
// id from an empty one.
CommandResult tv_pair_confirm(AppHandle& app, const CommandArgs& args) {
    const std::string& code = args.string("code");
    return session_reply(
        app.state,
        [&](const ApiClient& api, std::string_view token) {
            return api::api_tv_pair_confirm(api, token, code);
        },
        [](api::TvPairConfirmResponse reply) { return reply.tv_device_id.value_or(""); });
}

// The outcome is turned into an owned string for the reply. An absent referrer is passed on as
// absent, not as 0.
CommandResult sign_up(AppHandle& app, const CommandArgs& args) {
    return answer(register_account(app.state, args.string("email"), args.string("password"),
                                   args.opt_i64("referrerId")),
                  [](Registration outcome) { return std::string(registration_word(outcome)); });
}

// Stands on its own arguments: the email, password and referrer have to be sent again with the
// code, as nothing is read here from a previous sign_up.
CommandResult sign_up_confirm(AppHandle& app, const CommandArgs& args) {
    return answer(confirm_registration(app.state, args.string("email"), args.string("code"),
                                       args.string("password"), args.opt_i64("referrerId")),
                  [](Registration outcome) { return std::string(registration_word(outcome)); });
}

}  // namespace

// The table the command names are looked up from. For every row the argument list has to agree
// with the handler: required ones are read with string, i64, f64 or boolean, and those marked true
// with the opt_ forms, so making an argument optional means changing both places. Handlers that
// call a backend request directly are marked Task; Main is kept for auth_state, get_login,
// get_remembered and logout. Rows are sorted by name.
std::vector<CommandEntry> account_commands() {
    return {
        {"account_sign_out", Task, {}, account_sign_out},
        {"apply_promo", Task, {{"code", String}}, promo<api::api_promo_apply>},
        {"auth_state", Main, {}, auth_state},
        {"autopay_cancel", Task, {}, autopay_cancel},
        {"autopay_list", Task, {}, autopay_list},
        {"create_payment",
         Task,
         {{"serviceId", I64}, {"email", String}, {"paySystem", String}},
         create_payment},
        {"deeplink_exchange", Task, {{"token", String}}, deeplink_exchange},
        {"delete_service", Task, {{"userServiceId", I64}}, delete_service},
        {"get_branding", Task, {}, get_branding},
        {"get_kinds", Task, {}, get_kinds},
        {"get_login", Main, {}, get_login},
        {"get_remembered", Main, {}, get_remembered},
        {"get_services", Task, {{"fresh", Boolean, true}}, get_services},
        {"get_subscription",
         Task,
         {{"fresh", Boolean, true}, {"prefer", String, true}, {"userServiceId", I64, true}},
         get_subscription},
        {"get_tariffs", Task, {}, get_tariffs},
        {"login", Task, {{"login", String}, {"password", String}, {"remember", Boolean}}, login},
        {"logout", Main, {}, logout_cmd},
        {"password_reset_confirm",
         Task,
         {{"email", String}, {"code", String}, {"password", String}},
         password_reset_confirm},
        {"password_reset_request", Task, {{"email", String}}, password_reset_request},
        {"payment_topup", Task, {{"amount", F64}}, payment_topup},
        {"payments_history", Task, {}, payments_history},
        {"redeem_promo", Task, {{"code", String}}, promo<api::api_promo_redeem>},
        {"sign_up",
         Task,
         {{"email", String}, {"password", String}, {"referrerId", I64, true}},
         sign_up},
        {"sign_up_confirm",
         Task,
         {{"email", String}, {"code", String}, {"password", String}, {"referrerId", I64, true}},
         sign_up_confirm},
        {"start_trial", Task, {{"prefer", String, true}}, start_trial},
        {"tv_pair_confirm", Task, {{"code", String}}, tv_pair_confirm},
    };
}

}  // namespace velka::core
