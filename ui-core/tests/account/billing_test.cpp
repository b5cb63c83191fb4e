// The subscription, payment, autopay, TV pairing and server list commands through the real table
// against HTTPS test backends: what each sends and how it answers the page.

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "account_backend.hpp"

namespace velka::core {
namespace {

using testing::error;
using testing::kBasePath;
using testing::kLogin;
using testing::SessionState;

// What the page is told when a successful response has a body that does not fit the expected
// record; the tests below expect the same text whichever command was called.
const std::string kDecode = "Неожиданный ответ сервера.";
// The limits named here are inclusive: the payment cases accept 1 and 5000, and the range test
// refuses 0.99 and 5000.01.
const std::string kRange = "Сумма пополнения — от 1 до 5000 ₽";
// The page form of a {} reply, with each key written out. It is also the starting text for the
// expected account in SubscriptionReplies, which replaces the null balance.
const std::string kEmptyAccount =
    R"({"state":"","expires_at":null,"shm_user_id":null,"active_category":null,)"
    R"("active_service_name":null,"balance":null,"bonus":null,"trial_available":false,)"
    R"("support_url":null,"traffic_used_bytes":null,"traffic_limit_bytes":null})";

// Sets the body alone and leaves the rest of the reply at its defaults, which the tests use as a
// successful JSON response. Cases that need another status or content type spell the reply out.
test::Reply ok(std::string body) {
    return {.body = std::move(body)};
}

using Case = testing::ReplyCase;

// Adds nothing to the base fixture; it gives these tests a suite name of their own.
class BillingTest : public testing::AccountBackendTest {};

// The query is built in a fixed order, prefer, userServiceId, fresh, whatever the order of the
// arguments: the first case passes fresh first and still expects it last. A true fresh becomes
// fresh=1, and a null or absent one adds nothing.
TEST_F(BillingTest, SubscriptionQueries) {
    // Requests are compared as method, space and target, where the target includes the query but
    // not the base path under which the backend serves it.
    const auto get = [](std::string target) { return "GET " + target; };
    // A case lists its name, command, arguments, backend reply and expected answer, then
    // optionally the expected request and its body. An empty prefer is left out of this query,
    // though get_nodes keeps it. In "a b/c" the space becomes %20 and the slash %2F, so the value
    // cannot be taken for a path.
    const Case cases[] = {
        {"all three", "get_subscription", R"({"fresh":true,"prefer":"wg","userServiceId":42})",
         ok("{}"), kEmptyAccount, get("/subscription?prefer=wg&userServiceId=42&fresh=1")},
        {"none", "get_subscription", "{}", ok("{}"), kEmptyAccount, get("/subscription")},
        {"empty preference left out", "get_subscription", R"({"prefer":"","fresh":null})", ok("{}"),
         kEmptyAccount, get("/subscription")},
        {"encoded preference", "get_subscription", R"({"prefer":"a b/c"})", ok("{}"), kEmptyAccount,
         get("/subscription?prefer=a%20b%2Fc")},
        {"services fresh", "get_services", R"({"fresh":true})", ok("{}"), "[]",
         get("/subscription?fresh=1")},
        {"kinds", "get_kinds", "{}", ok("{}"), "[]", get("/subscription")},
    };
    run_reply_cases(cases);
}

TEST_F(BillingTest, SubscriptionReplies) {
    // One body serves three commands. Service 2 has no category and yields no row, service 3 has
    // an empty one and stays, and service 4 has a null name and gets the default "Подписка".
    const std::string services =
        R"({"balance":150,"services":[{"userServiceId":1,"category":"vless","name":"A",)"
        R"("expiresAt":"X","status":"active"},{"userServiceId":2},{"userServiceId":3,)"
        R"("category":""},{"userServiceId":4,"category":"wg","name":null}]})";
    std::string account = kEmptyAccount;
    // 14 is the length of "balance":null with its quotes: 9 for the key, 1 for the colon, 4 for
    // null. If that text were missing from kEmptyAccount, find would return npos and replace would
    // throw.
    account.replace(account.find(R"("balance":null)"), 14, R"("balance":150.0)");
    // Each body breaks the shared subscription record: two names for one expiry, a service without
    // an id, a null state. The fault need not concern what the command returns, so get_kinds fails
    // on the null state too.
    const std::string bad[] = {
        R"({"services":[{"userServiceId":1,"expire":"a","expires_at":"b"}]})",
        R"({"services":[{"category":"wg"}]})",
        R"({"state":null})",
    };
    std::vector<Case> cases = {
        {"account without services", "get_subscription", "{}", ok(services), account},
        {"rows", "get_services", "{}", ok(services),
         R"([{"category":"vless","name":"A","user_service_id":1,"expire":"X","status":"active"},)"
         R"({"category":"","name":"Подписка","user_service_id":3,"expire":null,"status":""},)"
         R"({"category":"wg","name":"Подписка","user_service_id":4,"expire":null,"status":""}])"},
        {"kinds", "get_kinds", "{}", ok(services),
         R"([{"category":"vless","name":"A","user_service_id":1},)"
         R"({"category":"","name":"Подписка","user_service_id":3},)"
         R"({"category":"wg","name":"Подписка","user_service_id":4}])"},
    };
    // Three bodies times three commands append nine cases to the three above, which is why the
    // cases are in a vector and not an array.
    for (const std::string& body : bad) {
        for (std::string_view command : {"get_subscription", "get_services", "get_kinds"}) {
            cases.push_back({"undecodable", command, "{}", ok(body), error(kDecode)});
        }
    }
    run_reply_cases(cases);
}

// A successful answer is not decoded: an unrelated JSON object and an empty 204 in plain text both
// give null. A refusal does use its body: a hint is shown as it is, and without one the error is
// shown behind the prefix "Ошибка: ".
TEST_F(BillingTest, DeleteService) {
    const Case cases[] = {
        {"negative id", "delete_service", R"({"userServiceId":-1})", ok(R"({"anything":[1]})"),
         "null", "POST /service/delete", R"({"userServiceId":-1})"},
        {"empty 2xx",
         "delete_service",
         R"({"userServiceId":3})",
         {.status = 204, .body = "", .content_type = "text/plain"},
         "null"},
        {"refused with a hint",
         "delete_service",
         R"({"userServiceId":3})",
         {.status = 409, .body = R"({"error":"busy","hint":"h"})"},
         error("h")},
        {"refused without",
         "delete_service",
         R"({"userServiceId":3})",
         {.status = 409, .body = R"({"error":"busy"})"},
         error("Ошибка: busy")},
    };
    run_reply_cases(cases);
}

TEST_F(BillingTest, Payments) {
    // The email is empty on purpose: the first case expects it in the request body as "", not left
    // out.
    const std::string create_args = R"({"serviceId":3,"email":"","paySystem":"sbp"})";
    // An error inside a successful response does not fail the command; it travels in the form's
    // error key, with the hint preferred. Amounts are sent as floating point, so 1 goes out as
    // 1.0. A history is decoded as a whole: the second item lacks its amount, so the valid first
    // one is not returned either.
    const Case cases[] = {
        {"created, empty reply", "create_payment", create_args, ok("{}"),
         R"({"pay_url":null,"paid_from_balance":false,"shortfall":null,"status":null,"error":null})",
         "POST /payment/create", R"({"serviceId":3,"email":"","paySystem":"sbp"})"},
        {"hint for the error", "create_payment", create_args,
         ok(R"({"error":"e","hint":"h","shortfall":120,"serviceId":3,"userServiceId":4,)"
            R"("expire":"x","payUrl":"https://pay/1"})"),
         R"({"pay_url":"https://pay/1","paid_from_balance":false,"shortfall":120.0,)"
         R"("status":null,"error":"h"})"},
        {"error alone", "create_payment", create_args, ok(R"({"error":"e"})"),
         R"({"pay_url":null,"paid_from_balance":false,"shortfall":null,"status":null,"error":"e"})"},
        {"lowest top-up", "payment_topup", R"({"amount":1})", ok("{}"),
         R"({"pay_url":null,"error":null})", "POST /balance/topup", R"({"amount":1.0})"},
        {"highest top-up", "payment_topup", R"({"amount":5000})", ok("{}"),
         R"({"pay_url":null,"error":null})", "POST /balance/topup", R"({"amount":5000.0})"},
        {"fraction", "payment_topup", R"({"amount":150.5})", ok("{}"),
         R"({"pay_url":null,"error":null})", "POST /balance/topup", R"({"amount":150.5})"},
        {"empty history", "payments_history", "{}", ok("{}"), "[]", "GET /payments/history"},
        {"history rows", "payments_history", "{}",
         ok(R"({"items":[{"id":1,"amount":5,"date":null,"paySystem":"sbp","status":"ok"}]})"),
         R"([{"id":1,"amount":5.0,"date":null,"status":"ok","description":null}])"},
        {"item without amount", "payments_history", "{}",
         ok(R"({"items":[{"id":1,"amount":5},{"id":2}]})"), error(kDecode)},
    };
    run_reply_cases(cases);
}

// Out-of-range amounts are refused before the session is looked at.
TEST_F(BillingTest, TopupRangeSendsNothing) {
    // Without a session the answer must still be the range message. If the session were looked at
    // first, the signed-out rounds would give a different error.
    for (const bool signed_in : {true, false}) {
        // 0.99 and 5000.01 lie just outside the accepted range of 1 to 5000; 0 and -5 cover zero
        // and a negative amount.
        for (const char* amount : {"0.99", "5000.01", "0", "-5"}) {
            // Each of the eight rounds gets its own backend, so the check for no requests cannot
            // be upset by an earlier round.
            builtin_ = start_backend();
            auto app = make_app();
            if (signed_in) set_session(*app, {"t", "t", kLogin, std::nullopt});
            // The route would accept the top-up, so if the range check let an amount through, the
            // command would succeed and the comparison below would fail.
            builtin_->on("POST", kBasePath + "/balance/topup", ok("{}"));
            // The amount is pasted into the arguments as text, so the command parses exactly the
            // digits listed above.
            EXPECT_EQ(invoke(*app, "payment_topup", std::string(R"({"amount":)") + amount + "}"),
                      error(kRange))
                << amount;
            EXPECT_TRUE(builtin_->requests().empty()) << amount;
        }
    }
}

TEST_F(BillingTest, AutopayAndTvPairing) {
    // Defaults depend on the field: a card without active counts as active, and a missing deleted
    // count is 0. A missing or null tvDeviceId gives an empty string, but a null card name is an
    // error. Wrong types are not converted: 1.5 is no count and 5 is no device id. A cancel
    // answered with ok false and no count is still a success with 0.
    const Case cases[] = {
        {"no cards", "autopay_list", "{}", ok("{}"), "[]", "GET /autopay/list"},
        {"defaults", "autopay_list", "{}", ok(R"({"items":[{},{"active":false,"name":"Visa"}]})"),
         R"([{"paysystem":"","name":"","active":true},)"
         R"({"paysystem":"","name":"Visa","active":false}])"},
        {"null name", "autopay_list", "{}", ok(R"({"items":[{"name":null}]})"), error(kDecode)},
        {"nothing cancelled", "autopay_cancel", "{}", ok("{}"), "0", "POST /autopay/cancel", "{}"},
        {"two cancelled", "autopay_cancel", "{}", ok(R"({"ok":true,"deleted":2})"), "2"},
        {"refused", "autopay_cancel", "{}", ok(R"({"ok":false})"), "0"},
        {"fractional count", "autopay_cancel", "{}", ok(R"({"deleted":1.5})"), error(kDecode)},
        {"paired", "tv_pair_confirm", R"({"code":"1234-5678"})",
         ok(R"({"tvDeviceId":"tv-9","x":1})"), R"("tv-9")", "POST /tv/pair/confirm",
         R"({"code":"1234-5678"})"},
        {"no device", "tv_pair_confirm", R"({"code":"1"})", ok("{}"), R"("")"},
        {"null device", "tv_pair_confirm", R"({"code":"1"})", ok(R"({"tvDeviceId":null})"),
         R"("")"},
        {"numeric device", "tv_pair_confirm", R"({"code":"1"})", ok(R"({"tvDeviceId":5})"),
         error(kDecode)},
    };
    run_reply_cases(cases);
}

// A renewed session repeats the same request: the same target and body.
TEST_F(BillingTest, RetryAfterRelogin) {
    // target is the full request line expected on the wire, query included, while body is what
    // both attempts must send; it is empty for the GET.
    const struct {
        std::string_view command;
        std::string_view args;
        std::string target;
        std::string body;
    } rows[] = {
        {"autopay_cancel", "{}", "POST /autopay/cancel", "{}"},
        {"tv_pair_confirm", R"({"code":"1234-5678"})", "POST /tv/pair/confirm",
         R"({"code":"1234-5678"})"},
        {"get_nodes", R"({"prefer":"wg"})", "GET /nodes?prefer=wg", ""},
    };
    for (const auto& row : rows) {
        // A new backend and app per row keep the request list to three entries and start each row
        // with the old token.
        builtin_ = start_backend();
        auto app = make_app();
        set_session(*app, {"old", "old", kLogin, std::nullopt});
        // The route gives the method and the path without a query, which is what a handler is
        // registered under; row.target adds ?prefer=wg for get_nodes.
        const testing::CommandRoute& route = testing::route_of(row.command);
        // The first call is answered with 401 and the second with {}. The retry must therefore
        // reach the same route again for the command to succeed.
        builtin_->on_sequence(std::string(route.method), kBasePath + std::string(route.path),
                              {testing::k401, ok("{}")});
        // The sign-in between the two attempts uses the login kept in the session and hands out
        // the token "new".
        builtin_->on("POST", kBasePath + "/desktop/auth", testing::signed_in("new"));
        EXPECT_TRUE(invoke(*app, row.command, row.args).has_value()) << row.command;
        // The order matters: the refused request, the sign-in, then the same request once more. A
        // further retry or a second sign-in would make the list longer.
        EXPECT_EQ(sent(*builtin_),
                  (std::vector<std::string>{row.target, "POST /desktop/auth", row.target}))
            << row.command;
        const auto requests = builtin_->requests();
        // Guards the indexing below. As an ASSERT it leaves the whole test, so later rows are not
        // run once the count is wrong.
        ASSERT_EQ(requests.size(), 3u) << row.command;
        EXPECT_EQ(requests[0].body, row.body) << row.command;
        EXPECT_EQ(requests[2].body, row.body) << row.command;
        // Proves that the repeated request was given the renewed token and did not reuse the
        // header of the first attempt.
        EXPECT_EQ(requests[2].header("authorization"), "Bearer new") << row.command;
    }
}

TEST_F(BillingTest, ServerList) {
    // Covers the cases where only the request is of interest: the backend answers {}, which gives
    // an empty list, and the target varies.
    const auto nodes = [](std::string_view what, std::string_view args, std::string target) {
        return Case{what, "get_nodes", args, ok("{}"), "[]", "GET " + target};
    };
    // Unlike get_subscription, an empty prefer is sent as prefer=. The letter ö is encoded by its
    // UTF-8 bytes, giving %C3%B6. Servers are neither filtered nor merged: online 0 stays in the
    // list, and two entries with the code "de" keep their order. online is not passed to the page
    // but is still checked, so a boolean there fails the whole list.
    const Case cases[] = {
        nodes("no arguments", "{}", "/nodes"),
        nodes("all three", R"({"prefer":"wg","userServiceId":42,"fresh":true})",
              "/nodes?prefer=wg&userServiceId=42&fresh=1"),
        nodes("empty preference kept", R"({"prefer":""})", "/nodes?prefer="),
        nodes("encoded preference", R"({"prefer":"a b/ö"})", "/nodes?prefer=a%20b%2F%C3%B6"),
        nodes("negative id", R"({"userServiceId":-7})", "/nodes?userServiceId=-7"),
        nodes("fresh false", R"({"fresh":false})", "/nodes"),
        nodes("fresh null", R"({"fresh":null})", "/nodes"),
        {"empty list", "get_nodes", "{}", ok(R"({"nodes":[]})"), "[]"},
        {"defaults, offline kept, duplicates in order", "get_nodes", "{}",
         ok(R"({"nodes":[{"code":"de","name":"Germany"},)"
            R"({"code":"de","name":"Berlin","flag":"F","count":3,"online":0}]})"),
         R"([{"code":"de","name":"Germany","flag":"","count":0},)"
         R"({"code":"de","name":"Berlin","flag":"F","count":3}])"},
        {"boolean online", "get_nodes", "{}",
         ok(R"({"nodes":[{"code":"de","name":"G"},{"code":"fr","name":"F","online":true}]})"),
         error(kDecode)},
    };
    run_reply_cases(cases);
}

// Through the table: while a code is pending the session commands keep the session's bearer, and
// the confirmation still succeeds; a second confirmation finds no registration.
TEST_F(BillingTest, RegistrationWithCode) {
    builtin_ = start_backend();
    auto app = make_app();
    set_session(*app, {"t", "t", kLogin, std::nullopt});
    // This token belongs to the pending registration. It differs from the session's "t", so the
    // bearer check further down can tell which of the two was sent.
    builtin_->on("POST", kBasePath + "/tv/pair/init", ok(R"({"tvJwt":"pair-1"})"));
    // With confirmation required, sign_up ends at "code" and leaves the registration open for
    // sign_up_confirm.
    builtin_->on("GET", kBasePath + "/branding-public", ok(R"({"requireEmailConfirmation":true})"));
    builtin_->on("POST", kBasePath + "/account/sign-up/request", ok(""));
    builtin_->on("POST", kBasePath + "/account/sign-up/confirm", ok(""));
    builtin_->on("POST", kBasePath + "/desktop/auth", testing::signed_in("new"));
    builtin_->on("GET", kBasePath + "/subscription", ok("{}"));
    // A fragment without braces, shared by both commands so that the email and password agree
    // between the request and its confirmation.
    const std::string user = R"("email":"n@x","password":"p")";

    EXPECT_EQ(invoke(*app, "sign_up", "{" + user + R"(,"referrerId":5})"), R"("code")");
    // Runs while the code is pending; the registration must not disturb an ordinary session
    // command.
    EXPECT_EQ(invoke(*app, "get_subscription"), kEmptyAccount);
    // The last request is the subscription query just made. It must carry "t", not "pair-1".
    EXPECT_EQ(builtin_->requests().back().header("authorization"), "Bearer t");
    const std::string confirm = "{" + user + R"(,"code":"1111-2222","referrerId":5})";
    EXPECT_EQ(invoke(*app, "sign_up_confirm", confirm), R"("done")");
    // Confirming also signs in: the tokens become "new", and the login stored in the session is
    // replaced by the email and password just registered.
    EXPECT_EQ(session_of(*app),
              (SessionState{"new", "new", api::StoredLogin{"n@x", "p"}, std::nullopt}));
    // The backend would accept this confirmation as well, so the error has to come from the
    // registration being used up by the first one.
    EXPECT_EQ(invoke(*app, "sign_up_confirm", confirm), error("сессия истекла, начните заново"));
    // Six requests in all; the second confirmation adds none.
    EXPECT_EQ(sent(*builtin_),
              (std::vector<std::string>{"POST /tv/pair/init", "GET /branding-public",
                                        "POST /account/sign-up/request", "GET /subscription",
                                        "POST /account/sign-up/confirm", "POST /desktop/auth"}));
}

TEST_F(BillingTest, ArgumentErrorsSendNothing) {
    // In each pair one argument has the wrong type: a fraction for a whole number, a number for
    // text, text for a flag.
    for (const auto& [command, args] : std::vector<std::pair<std::string_view, std::string_view>>{
             {"delete_service", R"({"userServiceId":7.5})"},
             {"get_subscription", R"({"prefer":1})"},
             {"get_nodes", R"({"fresh":"yes"})"},
             {"sign_up_confirm", R"({"email":"e","code":"c","password":"p","referrerId":1.5})"}}) {
        builtin_ = start_backend();
        auto app = make_app();
        // Signed in, so that a missing session cannot be the reason for the failure.
        set_session(*app, {"t", "t", kLogin, std::nullopt});
        // Checks that the command fails but not the wording of the message.
        EXPECT_FALSE(invoke(*app, command, args).has_value()) << command;
        EXPECT_TRUE(builtin_->requests().empty()) << command;
    }
}

}  // namespace
}  // namespace velka::core
