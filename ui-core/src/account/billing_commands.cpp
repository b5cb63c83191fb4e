// The account's data and billing commands: the subscription and its services, payments and
// top-ups, autopay, TV pairing, and creating an account.

#include <algorithm>
#include <iterator>

#include "velka/api/requests/account.hpp"
#include "velka/api/requests/auth.hpp"
#include "velka/api/requests/billing.hpp"
#include "velka/core/account/registration.hpp"
#include "velka/core/account/session_command.hpp"
#include "velka/core/account/subscription.hpp"
#include "velka/core/app_handle.hpp"
#include "velka/core/commands.hpp"

namespace velka::core {
namespace {

using enum CommandThread;
using enum ArgType;
using api::ApiClient;

// The page offers amounts in this range; others are refused before anything is sent.
constexpr double kMinTopup = 1.0;
constexpr double kMaxTopup = 5000.0;
// The text repeats both bounds, so a change to either constant has to be made here too. Both ends
// are accepted.
constexpr std::string_view kTopupRange = "Сумма пополнения — от 1 до 5000 ₽";

// Leaving "fresh" out means false, so a caller has to ask for a fresh subscription explicitly.
bool fresh_arg(const CommandArgs& args) {
    return args.opt_boolean("fresh").value_or(false);
}

// Both selectors are optional and are handed on as absent when the page leaves them out; choosing
// the service is left to fetch_subscription.
CommandResult get_subscription(AppHandle& app, const CommandArgs& args) {
    const auto prefer = args.opt_string("prefer");
    return answer(
        fetch_subscription(app.state, prefer, args.opt_i64("userServiceId"), fresh_arg(args)),
        api::to_account_state);
}

// Uses the same fetch as get_subscription but with neither selector, since the whole service list
// is wanted. Services without a category are missing from the answer, because to_service_rows
// drops them.
CommandResult get_services(AppHandle& app, const CommandArgs& args) {
    return answer(fetch_subscription(app.state, std::nullopt, std::nullopt, fresh_arg(args)),
                  [](api::Subscription s) { return api::to_service_rows(std::move(s.services)); });
}

// Takes no arguments, so the page cannot request a fresh fetch here; get_services with "fresh" is
// the way to do that.
CommandResult get_kinds(AppHandle& app, const CommandArgs&) {
    return answer(fetch_subscription(app.state, std::nullopt, std::nullopt, false),
                  [](api::Subscription s) { return api::to_kind_rows(std::move(s.services)); });
}

CommandResult delete_service(AppHandle& app, const CommandArgs& args) {
    // The id is required here, unlike in get_subscription, where the same argument may be absent.
    // It is read before the session is used.
    const std::int64_t id = args.i64("userServiceId");
    return session_reply(app.state, [&](const ApiClient& api, std::string_view token) {
        return api::api_service_delete(api, token, id);
    });
}

CommandResult create_payment(AppHandle& app, const CommandArgs& args) {
    const std::int64_t service_id = args.i64("serviceId");
    const std::string& email = args.string("email");
    const std::string& pay_system = args.string("paySystem");
    // The lambda holds references to the locals above, so they have to stay alive until
    // session_reply has run the request.
    return session_reply(
        app.state,
        [&](const ApiClient& api, std::string_view token) {
            return api::api_payment_create(api, token, service_id, email, pay_system);
        },
        api::to_payment_result);
}

CommandResult payment_topup(AppHandle& app, const CommandArgs& args) {
    const double amount = args.f64("amount");
    // Written as a negated "inside the range" so that NaN is refused as well: each comparison with
    // NaN is false, which "amount < min || amount > max" would let through. 0.99 and 5000.01 are
    // refused, 1 and 5000 pass.
    if (!(amount >= kMinTopup && amount <= kMaxTopup)) {
        return std::unexpected(std::string(kTopupRange));
    }
    return session_reply(
        app.state,
        [&](const ApiClient& api, std::string_view token) {
            return api::api_balance_topup(api, token, amount);
        },
        api::to_pay_url_reply);
}

CommandResult payments_history(AppHandle& app, const CommandArgs&) {
    return session_reply(app.state, api::api_payments_history,
                         [](api::PaymentsHistoryResponse reply) {
                             std::vector<api::PaymentRow> rows;
                             // One row comes out for each item, in the order of the reply, so the
                             // final size is known and back_inserter never has to grow the vector.
                             rows.reserve(reply.items.size());
                             std::ranges::transform(std::move(reply.items),
                                                    std::back_inserter(rows), api::to_payment_row);
                             return rows;
                         });
}

CommandResult autopay_list(AppHandle& app, const CommandArgs&) {
    // The items go to the page as the backend gave them, without a row type of their own; only the
    // enclosing reply is dropped.
    return session_reply(app.state, api::api_autopay_list,
                         [](api::AutopayListResponse reply) { return std::move(reply.items); });
}

CommandResult autopay_cancel(AppHandle& app, const CommandArgs&) {
    // The answer is the reply's deleted value alone, so the page has to look at it and not just at
    // the command having succeeded.
    return session_reply(app.state, api::api_autopay_cancel,
                         [](api::AutopayCancelResponse reply) { return reply.deleted; });
}

CommandResult tv_pair_confirm(AppHandle& app, const CommandArgs& args) {
    const std::string& code = args.string("code");
    return session_reply(
        app.state,
        [&](const ApiClient& api, std::string_view token) {
            // The code is sent exactly as the page passed it; no trimming or format check happens
            // here.
            return api::api_tv_pair_confirm(api, token, code);
        },
        [](api::Resp reply) { return reply.tv_device_id.value_or(""); });
}

// Success covers more than one registration outcome, so the page receives a word for it and has to
// tell the outcomes apart by that word.
CommandResult sign_up(AppHandle& app, const CommandArgs& args) {
    return answer(register_account(app.state, args.string("email"), args.string("password"),
                                   args.opt_i64("referrerId")),
                  [](Registration outcome) { return std::string(registration_word(outcome)); });
}

// The page sends the email, password and referrer again along with the code, because this handler
// takes them from its own arguments and not from an earlier sign_up.
CommandResult sign_up_confirm(AppHandle& app, const CommandArgs& args) {
    return answer(confirm_registration(app.state, args.string("email"), args.string("code"),
                                       args.string("password"), args.opt_i64("referrerId")),
                  [](Registration outcome) { return std::string(registration_word(outcome)); });
}

}  // namespace

// Binds each command name to its thread, arguments and handler. Argument names and types must
// match what the handler reads, and a third value of true marks an argument as optional: those are
// the ones read through the opt_ accessors. An argument read with a plain accessor such as i64 or
// string has to stay required here.
std::vector<CommandEntry> billing_commands() {
    return {
        {"autopay_cancel", Task, {}, autopay_cancel},
        {"autopay_list", Task, {}, autopay_list},
        {"create_payment",
         Task,
         {{"serviceId", I64}, {"email", String}, {"paySystem", String}},
         create_payment},
        {"delete_service", Task, {{"userServiceId", I64}}, delete_service},
        {"get_kinds", Task, {}, get_kinds},
        {"get_services", Task, {{"fresh", Boolean, true}}, get_services},
        {"get_subscription",
         Task,
         {{"fresh", Boolean, true}, {"prefer", String, true}, {"userServiceId", I64, true}},
         get_subscription},
        {"payment_topup", Task, {{"amount", F64}}, payment_topup},
        {"payments_history", Task, {}, payments_history},
        {"sign_up",
         Task,
         {{"email", String}, {"password", String}, {"referrerId", I64, true}},
         sign_up},
        {"sign_up_confirm",
         Task,
         {{"email", String}, {"code", String}, {"password", String}, {"referrerId", I64, true}},
         sign_up_confirm},
        {"tv_pair_confirm", Task, {{"code", String}}, tv_pair_confirm},
    };
}

}  // namespace velka::core
