// The account commands' page forms of the backend's records: the account and its services, the
// tariffs and the trial, payments, promo codes, the history and the public branding settings.

#include "velka/core/account/account_replies.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "record_cases.hpp"

namespace velka::core {
namespace {

using testing::check;
using testing::RecordCase;
using testing::via;

using api::BrandingPublicResponse;
using api::PaymentCreateResponse;
using api::PaymentsHistoryResponse;
using api::PaymentTopupResponse;
using api::PromoResult;
using api::Subscription;
using api::TariffsResponse;
using api::TrialStartResponse;

// A case pairs one of these conversions with a backend JSON text and the text expected back: the
// page form as JSON, or a message starting with ERR when decoding fails. The lambda takes the
// decoded record by value.
const auto account = via<Subscription>([](Subscription s) { return to_account_state(s); });
// Rows come from the services list of the same Subscription record that account reads. The record
// is decoded whole before the lambda runs, so a fault in one service fails the conversion instead
// of shortening the list.
const auto services = via<Subscription>([](Subscription s) { return to_service_rows(s.services); });
// Reads the same list as services but yields shorter rows: category, name and user_service_id,
// without expire and status.
const auto kinds = via<Subscription>([](Subscription s) { return to_kind_rows(s.services); });
// The page gets a bare array, so the lambda unwraps the tariffs list and the surrounding object
// disappears. An absent list and an empty one both end as [].
const auto tariffs =
    via<TariffsResponse>([](TariffsResponse t) { return to_tariff_rows(t.tariffs); });
// This converter takes the whole record, so it can be passed as it stands; the ones above need a
// lambda to pick out a list or to settle the argument type.
const auto trial = via<TrialStartResponse>(to_state_reply);
const auto payment = via<PaymentCreateResponse>(to_payment_result);
const auto topup = via<PaymentTopupResponse>(to_pay_url_reply);
const auto promo = via<PromoResult>(to_promo_reply);
// The converter under test handles one payment at a time, so the loop that builds the list lives
// here. Rows keep the order of the items, and no items give an empty array.
const auto history = via<PaymentsHistoryResponse>([](PaymentsHistoryResponse r) {
    std::vector<PaymentRow> rows;
    // Moving out of item is fine because r is the lambda's own parameter and nothing reads its
    // items after the loop.
    for (auto& item : r.items) rows.push_back(to_payment_row(std::move(item)));
    return rows;
});

// Absent and null are different inputs here. A missing state becomes "", and missing services or
// tariffs become [], but an explicit null for any of these is a decode error. Optional values such
// as balance or expire take null and write it back as null. The ids of services and tariffs, the
// tariff's period and the trial's state have no default, so leaving one out fails with the field's
// name.
TEST(AccountReplies, AccountServicesTariffsAndTrial) {
    // Decoding comes before rows are filtered: {"userServiceId":1,"status":null} has no category
    // and would be dropped as a row, yet it still fails on the null status. The names expire,
    // expires_at, expireAt, expiredAt and expiresAt fill one field, so two of them in one service
    // count as a duplicate. A service without category is left out, one with an empty category
    // stays, and a missing name becomes "Подписка". Money is floating point, so 150 comes back as
    // 150.0, while ids must be plain integers: 12.0 and "12" are refused.
    const RecordCase cases[] = {
        {"empty account", account, "{}",
         R"({"state":"","expires_at":null,"shm_user_id":null,"active_category":null,)"
         R"("active_service_name":null,"balance":null,"bonus":null,"trial_available":false,)"
         R"("support_url":null,"traffic_used_bytes":null,"traffic_limit_bytes":null})"},
        {"empty account has no services", services, "{}", "[]"},
        {"empty account has no kinds", kinds, "{}", "[]"},
        {"whole balance keeps .0", account, R"({"balance":150,"bonus":0.5,"state":"active"})",
         R"({"state":"active","expires_at":null,"shm_user_id":null,"active_category":null,)"
         R"("active_service_name":null,"balance":150.0,"bonus":0.5,"trial_available":false,)"
         R"("support_url":null,"traffic_used_bytes":null,"traffic_limit_bytes":null})"},
        {"largest i64 account number", account, R"({"shmUserId":9223372036854775807})",
         R"({"state":"","expires_at":null,"shm_user_id":9223372036854775807,)"
         R"("active_category":null,"active_service_name":null,"balance":null,"bonus":null,)"
         R"("trial_available":false,"support_url":null,"traffic_used_bytes":null,)"
         R"("traffic_limit_bytes":null})"},
        {"account number above i64", account, R"({"shmUserId":9223372036854775808})",
         "ERR invalid value: integer `9223372036854775808`"},
        {"null state is not the default", account, R"({"state":null})", "ERR invalid type: null"},
        {"null services", services, R"({"services":null})", "ERR invalid type: null"},
        {"expire under expires_at", services,
         R"({"services":[{"userServiceId":1,"category":"vless","expires_at":"2025-01-01"}]})",
         R"([{"category":"vless","name":"Подписка","user_service_id":1,"expire":"2025-01-01",)"
         R"("status":""}])"},
        {"each alias fills expire", services,
         R"({"services":[{"userServiceId":1,"category":"a","expireAt":"x"},)"
         R"({"userServiceId":2,"category":"b","expiredAt":"y"},)"
         R"({"userServiceId":3,"category":"c","expiresAt":"z"},)"
         R"({"userServiceId":4,"category":"d","expire":null}]})",
         R"([{"category":"a","name":"Подписка","user_service_id":1,"expire":"x","status":""},)"
         R"({"category":"b","name":"Подписка","user_service_id":2,"expire":"y","status":""},)"
         R"({"category":"c","name":"Подписка","user_service_id":3,"expire":"z","status":""},)"
         R"({"category":"d","name":"Подписка","user_service_id":4,"expire":null,"status":""}])"},
        {"two names of expire", services,
         R"({"services":[{"userServiceId":1,"expiresAt":"a","expires_at":"b"}]})",
         "ERR duplicate field `expire`"},
        {"expire given twice", services,
         R"({"services":[{"userServiceId":1,"expire":"a","expire":"b"}]})",
         "ERR duplicate field `expire`"},
        {"no category drops, empty category stays, name kept", services,
         R"({"services":[{"userServiceId":1,"name":"N"},)"
         R"({"userServiceId":2,"category":"","name":"M","status":"active"}]})",
         R"([{"category":"","name":"M","user_service_id":2,"expire":null,"status":"active"}])"},
        {"kind rows are the first three keys", kinds,
         R"({"services":[{"userServiceId":-4,"category":"wg","expire":"e","status":"s"}]})",
         R"([{"category":"wg","name":"Подписка","user_service_id":-4}])"},
        {"null status", services, R"({"services":[{"userServiceId":1,"status":null}]})",
         "ERR invalid type: null"},
        {"service without id", services, R"({"services":[{"category":"vless"}]})",
         "ERR missing field `userServiceId`"},
        {"fractional service id", services, R"({"services":[{"userServiceId":12.0}]})",
         "ERR invalid type: floating point"},
        {"quoted service id", services, R"({"services":[{"userServiceId":"12"}]})",
         "ERR invalid type: string"},
        {"tariff row drops category", tariffs,
         R"({"tariffs":[{"id":3,"name":"M","cost":199,"period":0.5,"category":"vless"}]})",
         R"([{"id":3,"name":"M","descr":null,"cost":199.0,"period":0.5,"kind":null,)"
         R"("is_trial":false}])"},
        {"no tariffs", tariffs, "{}", "[]"},
        {"empty tariff list", tariffs, R"({"tariffs":[]})", "[]"},
        {"null tariff list", tariffs, R"({"tariffs":null})", "ERR invalid type: null"},
        {"tariff without id", tariffs, R"({"tariffs":[{"name":"n","cost":1,"period":1}]})",
         "ERR missing field `id`"},
        {"tariff without period", tariffs, R"({"tariffs":[{"id":1,"name":"n","cost":1}]})",
         "ERR missing field `period`"},
        {"trial passes state and error only", trial,
         R"({"state":"active","error":"e","hint":"h","serviceId":4})",
         R"({"state":"active","error":"e"})"},
        {"trial without error", trial, R"({"state":"active"})",
         R"({"state":"active","error":null})"},
        {"trial without state", trial, R"({"error":"e"})", "ERR missing field `state`"},
    };
    // The reference avoids copying the case's texts. The conversions differ in record type but
    // share one case type, which lets a single loop run them.
    for (const RecordCase& c : cases) check(c);
}

// The page has one error text for a payment or top-up, while the backend may send both error and
// hint. The hint is taken whenever it is present, even when empty: {"hint":"","error":"e"} gives
// "error":"". Promo replies keep the two apart, so there both keys are passed on.
TEST(AccountReplies, PaymentsAndPromo) {
    // Flags differ in how they treat null: paidFromBalance accepts it and gives false, whereas the
    // promo's ok refuses it. Fields the page does not use, such as serviceId, paySystem and the
    // promo's bonus and balance, are read past and do not appear in the expected text. A history
    // item needs both id and amount, and neither may be a quoted number.
    const RecordCase cases[] = {
        {"empty payment reply", payment, "{}",
         R"({"pay_url":null,"paid_from_balance":false,"shortfall":null,"status":null,)"
         R"("error":null})"},
        {"error alone", payment, R"({"error":"e"})",
         R"({"pay_url":null,"paid_from_balance":false,"shortfall":null,"status":null,)"
         R"("error":"e"})"},
        {"hint wins over error", payment, R"({"error":"e","hint":"h","payUrl":"u"})",
         R"({"pay_url":"u","paid_from_balance":false,"shortfall":null,"status":null,)"
         R"("error":"h"})"},
        {"hint alone", payment, R"({"hint":"h"})",
         R"({"pay_url":null,"paid_from_balance":false,"shortfall":null,"status":null,)"
         R"("error":"h"})"},
        {"empty hint still wins", payment, R"({"hint":"","error":"e"})",
         R"({"pay_url":null,"paid_from_balance":false,"shortfall":null,"status":null,)"
         R"("error":""})"},
        {"shortfall keeps .0, null flag is false", payment,
         R"({"shortfall":150,"paidFromBalance":null,"status":"pending","serviceId":3})",
         R"({"pay_url":null,"paid_from_balance":false,"shortfall":150.0,"status":"pending",)"
         R"("error":null})"},
        {"paid from balance", payment, R"({"paidFromBalance":true})",
         R"({"pay_url":null,"paid_from_balance":true,"shortfall":null,"status":null,)"
         R"("error":null})"},
        {"top-up hint wins", topup, R"({"error":"e","hint":"h"})",
         R"({"pay_url":null,"error":"h"})"},
        {"top-up error alone", topup, R"({"payUrl":"u","error":"e"})",
         R"({"pay_url":"u","error":"e"})"},
        {"empty promo", promo, "{}", R"({"ok":false,"message":"","error":null,"hint":null})"},
        {"promo drops balance and bonus", promo,
         R"({"ok":true,"message":"m","bonus":100,"balance":5,"hint":"h"})",
         R"({"ok":true,"message":"m","error":null,"hint":"h"})"},
        {"null ok", promo, R"({"ok":null})", "ERR invalid type: null"},
        {"null message", promo, R"({"message":null})", "ERR invalid type: null"},
        {"history row", history, R"({"items":[{"id":7,"amount":100,"paySystem":"sbp"}]})",
         R"([{"id":7,"amount":100.0,"date":null,"status":null,"description":null}])"},
        {"history item without amount", history, R"({"items":[{"id":7}]})",
         "ERR missing field `amount`"},
        {"history item without id", history, R"({"items":[{"amount":1}]})",
         "ERR missing field `id`"},
        {"quoted history id", history, R"({"items":[{"id":"7","amount":1}]})",
         "ERR invalid type: string"},
        {"string amount", history, R"({"items":[{"id":7,"amount":"1"}]})",
         "ERR invalid type: string"},
        {"null history items", history, R"({"items":null})", "ERR invalid type: null"},
    };
    // Comparison is on the full encoded text, so a changed key order or a number written as 150
    // instead of 150.0 fails the case.
    for (const RecordCase& c : cases) check(c);
}

// Every key of every front-end form with a value in it, so that each key name and each value is
// pinned byte for byte (the cases above mostly see the nulls and defaults).
TEST(AccountReplies, FormsWithEveryValueGiven) {
    // 9007199254740993 is 2^53 + 1, which a double cannot represent, so the traffic limit comes
    // back unchanged only if it stays an integer throughout. Negative ids are kept as they are,
    // and a bonus of 0 is written as 0.0. The inputs also carry services, category, paySystem,
    // balance and bonus where the matching form has no such key, which shows that they are
    // dropped.
    const RecordCase cases[] = {
        {"account", account,
         R"({"state":"active","expiresAt":"2025-06-01","shmUserId":-42,"activeCategory":"vless",)"
         R"("activeServiceName":"Pro","balance":99.5,"bonus":0,"trialAvailable":true,)"
         R"("supportUrl":"https://t.me/s","trafficUsedBytes":1024,)"
         R"("trafficLimitBytes":9007199254740993,"services":[{"userServiceId":1}]})",
         R"({"state":"active","expires_at":"2025-06-01","shm_user_id":-42,)"
         R"("active_category":"vless","active_service_name":"Pro","balance":99.5,"bonus":0.0,)"
         R"("trial_available":true,"support_url":"https://t.me/s","traffic_used_bytes":1024,)"
         R"("traffic_limit_bytes":9007199254740993})"},
        {"tariff", tariffs,
         R"({"tariffs":[{"id":3,"name":"M","descr":"d","cost":199.99,"period":1,)"
         R"("category":"vless","kind":"k","isTrial":true}]})",
         R"([{"id":3,"name":"M","descr":"d","cost":199.99,"period":1.0,"kind":"k",)"
         R"("is_trial":true}])"},
        {"promo", promo,
         R"({"ok":true,"message":"m","balance":5,"bonus":100,"error":"e","hint":"h"})",
         R"({"ok":true,"message":"m","error":"e","hint":"h"})"},
        {"payment row", history,
         R"({"items":[{"id":-7,"amount":100.5,"date":"d","status":"s","paySystem":"sbp",)"
         R"("description":"x"}]})",
         R"([{"id":-7,"amount":100.5,"date":"d","status":"s","description":"x"}])"},
    };
    // The inputs use the backend's camelCase names and the results the page's snake_case ones, so
    // a mix-up on either side shows as a null or a wrong key.
    for (const RecordCase& c : cases) check(c);
}

// Fills the record directly instead of decoding it, which is how an infinite amount gets in: JSON
// has no way to write one. Fields not set here keep their defaults and show up as such in the
// expected text.
Subscription account_with_money(double balance, double bonus) {
    Subscription s;
    s.balance = balance;
    s.bonus = bonus;
    return s;
}

// Values that no decoder produces but an encoder may still meet.
TEST(AccountReplies, EncodersWriteEveryKeyAndNeverInvalidJson) {
    // JSON has no literal for infinity, so writing the value as a number would give text that the
    // page cannot parse. The encoder is expected to write null in its place, for either sign.
    const double inf = std::numeric_limits<double>::infinity();
    // The second entry pairs a balance of minus infinity, expected as null, with a bonus of 1e16,
    // expected as 1e16: a number in exponent form gets no .0, unlike 150.0 above. The left side
    // owns its string because encode returns a new one, while the right side can be a view of a
    // literal.
    const std::pair<std::string, std::string_view> cases[] = {
        {json::encode(PaymentResultReply{std::nullopt, false, inf, std::nullopt, std::nullopt}),
         R"({"pay_url":null,"paid_from_balance":false,"shortfall":null,"status":null,)"
         R"("error":null})"},
        {json::encode(to_account_state(account_with_money(-inf, 1e16))),
         R"({"state":"","expires_at":null,"shm_user_id":null,"active_category":null,)"
         R"("active_service_name":null,"balance":null,"bonus":1e16,"trial_available":false,)"
         R"("support_url":null,"traffic_used_bytes":null,"traffic_limit_bytes":null})"},
    };
    // Both records are run even if the first comparison fails, since EXPECT_EQ does not end the
    // test.
    for (const auto& [got, expected] : cases) EXPECT_EQ(got, expected);
}

// Goes from an empty record to a filled one, to show that the set of keys and their order do not
// depend on which values are present.
TEST(AccountReplies, BrandingReplyWritesEveryKeyInOrder) {
    // The braces make a record with nothing set. Its missing texts must be written as null and its
    // flags as false, not left out.
    EXPECT_EQ(json::encode(to_branding_reply({})),
              R"({"support_url":null,"news_channel_url":null,"tg_subscribers":null,)"
              R"("require_email_on_signup":false,"require_email_confirmation":false,)"
              R"("recovery_base_url":null})");
    // The two email flags get different values, so swapping them in the conversion would be
    // noticed. The subscriber count is text and must pass through as "1.2K".
    auto full = json::decode<BrandingPublicResponse>(
        R"({"supportUrl":"s","newsChannelUrl":"n","tgSubscribers":"1.2K",)"
        R"("requireEmailOnSignup":true,"requireEmailConfirmation":false,"recoveryBaseUrl":"r"})");
    // Stops the test here if decoding failed, because the next statement dereferences the result
    // and that is undefined when it holds no value.
    ASSERT_TRUE(full.has_value());
    // The record is moved into the conversion, so full must not be read after this.
    EXPECT_EQ(json::encode(to_branding_reply(std::move(*full))),
              R"({"support_url":"s","news_channel_url":"n","tg_subscribers":"1.2K",)"
              R"("require_email_on_signup":true,"require_email_confirmation":false,)"
              R"("recovery_base_url":"r"})");
}

}  // namespace
}  // namespace velka::core
