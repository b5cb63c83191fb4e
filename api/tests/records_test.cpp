#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <string_view>

#include "velka/api/records/nodes.hpp"
#include "velka/api/records/notifications.hpp"
#include "velka/api/records/payments.hpp"
#include "velka/api/records/subscription.hpp"
#include "velka/api/records/support.hpp"

namespace velka::api {
namespace {

// Turns a body into what the client hands on (the front-end form, or the record re-encoded), or
// into "ERR " and the decode message without its position.
using Pipeline = std::function<std::string(std::string_view)>;

std::string without_position(const std::string& message) {
    const auto at = message.rfind(" at line ");
    return at == std::string::npos ? message : message.substr(0, at);
}

template <class R, class F>
Pipeline via(F to_front) {
    return [to_front](std::string_view body) -> std::string {
        auto record = json::decode<R>(body);
        if (!record) return "ERR " + without_position(record.error().message);
        return json::encode(to_front(std::move(*record)));
    };
}

template <class R>
Pipeline itself() {
    return via<R>([](R r) { return r; });
}

const auto account = via<Subscription>([](Subscription s) { return to_account_state(s); });
const auto services = via<Subscription>([](Subscription s) { return to_service_rows(s.services); });
const auto kinds = via<Subscription>([](Subscription s) { return to_kind_rows(s.services); });
const auto tariffs =
    via<TariffsResponse>([](TariffsResponse t) { return to_tariff_rows(t.tariffs); });
const auto trial = via<TrialStartResponse>(to_state_reply);
const auto notifications = via<NotificationsResp>(to_notifications_reply);
const auto version = via<VersionResponse>(to_update_info);
const auto payment = via<PaymentCreateResponse>(to_payment_result);
const auto topup = via<PaymentTopupResponse>(to_pay_url_reply);
const auto promo = via<PromoResult>(to_promo_reply);
const auto autopay = via<AutopayListResponse>([](AutopayListResponse r) { return r.items; });
const auto autopay_cancel = [](std::string_view body) -> std::string {
    auto r = json::decode<AutopayCancelResponse>(body);
    return r ? std::to_string(r->deleted) : "ERR " + without_position(r.error().message);
};
const auto history = via<PaymentsHistoryResponse>([](PaymentsHistoryResponse r) {
    std::vector<PaymentRow> rows;
    for (auto& item : r.items) rows.push_back(to_payment_row(std::move(item)));
    return rows;
});
const auto nodes = via<NodesResponse>([](NodesResponse r) { return to_node_rows(r.nodes); });
const auto targets = itself<PingTargetsResponse>();
const auto feedback = via<FeedbackMineResp>(to_feedback_mine_reply);
const auto messages = via<SupportMessagesResp>(to_support_message_rows);
const auto ticket = [](std::string_view body) -> std::string {
    auto r = json::decode<SupportTicketResp>(body);
    if (!r) return "ERR " + without_position(r.error().message);
    auto reply = to_support_ticket_reply(std::move(*r));
    return reply ? json::encode(*reply) : "null";
};
const auto attachments = [](std::string_view body) -> std::string {
    auto r = json::decode<SupportUploadResp>(body);
    if (!r) return "ERR " + without_position(r.error().message);
    return json::to_string(attachments_value(r->files), json::KeyOrder::Ascending);
};

struct Case {
    std::string_view what;
    Pipeline pipeline;
    std::string_view body;
    // The exact output, or "ERR " and the start of the decode message.
    std::string_view expected;
};

void check(const Case& c) {
    const std::string got = c.pipeline(c.body);
    if (c.expected.starts_with("ERR ")) {
        EXPECT_TRUE(got.starts_with(c.expected)) << c.what << "\n  got: " << got;
    } else {
        EXPECT_EQ(got, c.expected) << c.what;
    }
}

TEST(BackendRecords, AccountServicesTariffsAndTrial) {
    const Case cases[] = {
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
    for (const Case& c : cases) check(c);
}

TEST(BackendRecords, NotificationsAndVersion) {
    const Case cases[] = {
        {"empty reply", notifications, "{}", R"({"items":[],"last_id":0,"last_read_id":0})"},
        {"renamed keys, order kept", notifications,
         R"({"lastReadId":2,"notifications":[{"id":7},{"id":8,"type":"news","title":"t",)"
         R"("body":"b","createdAt":"c"}],"lastId":9})",
         R"({"items":[{"id":7,"kind":"","title":"","body":"","created_at":""},)"
         R"({"id":8,"kind":"news","title":"t","body":"b","created_at":"c"}],"last_id":9,)"
         R"("last_read_id":2})"},
        {"fractional id fails the reply", notifications, R"({"notifications":[{"id":7.0}]})",
         "ERR invalid type: floating point"},
        {"quoted id fails the reply", notifications, R"({"notifications":[{"id":"7"}]})",
         "ERR invalid type: string"},
        {"item without id", notifications, R"({"notifications":[{"title":"t"}]})",
         "ERR missing field `id`"},
        {"null lastId", notifications, R"({"lastId":null})", "ERR invalid type: null"},
        {"null list", notifications, R"({"notifications":null})", "ERR invalid type: null"},
        {"empty version", version, "{}",
         R"({"version_code":0,"version":"","url":"","changelog":null,"required":false})"},
        {"apk url becomes url", version,
         R"({"versionCode":12,"version":null,"apkUrl":"https://x/a.apk","required":true})",
         R"({"version_code":12,"version":"","url":"https://x/a.apk","changelog":null,)"
         R"("required":true})"},
        {"null required flag", version, R"({"required":null})", "ERR invalid type: null"},
    };
    for (const Case& c : cases) check(c);
}

TEST(BackendRecords, UpdateRequiredOnlyForJsonTrue) {
    const std::pair<std::string_view, bool> cases[] = {
        {R"({"required":true})", true},
        {R"({"required":false})", false},
        {R"({"required":"true"})", false},
        {R"({"required":1})", false},
        {R"({})", false},
        {R"({"x":{"required":true}})", false},
    };
    for (const auto& [description, required] : cases) {
        auto value = json::parse_value(description);
        ASSERT_TRUE(value) << description;
        EXPECT_EQ(update_required(*value), required) << description;
    }
}

TEST(BackendRecords, PaymentsPromoAndAutopay) {
    const Case cases[] = {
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
        {"absent active is true", autopay, R"({"items":[{}]})",
         R"([{"paysystem":"","name":"","active":true}])"},
        {"active false kept", autopay, R"({"items":[{"active":false,"paysystem":"sbp"}]})",
         R"([{"paysystem":"sbp","name":"","active":false}])"},
        {"no autopay items", autopay, "{}", "[]"},
        {"null autopay items", autopay, R"({"items":null})", "ERR invalid type: null"},
        {"null autopay field", autopay, R"({"items":[{"active":null}]})", "ERR invalid type: null"},
        {"cancel without deleted", autopay_cancel, "{}", "0"},
        {"cancel count", autopay_cancel, R"({"ok":true,"deleted":2})", "2"},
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
    for (const Case& c : cases) check(c);
}

TEST(BackendRecords, NodesAndPingTargets) {
    const Case cases[] = {
        {"defaults of a node", nodes, R"({"nodes":[{"code":"de","name":"D"}]})",
         R"([{"code":"de","name":"D","flag":"","count":0}])"},
        {"online dropped", nodes,
         R"({"nodes":[{"code":"de","name":"X","online":null},)"
         R"({"code":"auto","name":"A","flag":"🇩🇪","online":5,"count":3}]})",
         R"([{"code":"de","name":"X","flag":"","count":0},)"
         R"({"code":"auto","name":"A","flag":"🇩🇪","count":3}])"},
        {"boolean online", nodes, R"({"nodes":[{"code":"de","name":"X","online":true}]})",
         "ERR invalid type: boolean"},
        {"fractional count", nodes, R"({"nodes":[{"code":"de","name":"X","count":1.5}]})",
         "ERR invalid type: floating point"},
        {"one node without name", nodes, R"({"nodes":[{"code":"de","name":"X"},{"code":"nl"}]})",
         "ERR missing field `name`"},
        {"no nodes", nodes, "{}", "[]"},
        {"null nodes", nodes, R"({"nodes":null})", "ERR invalid type: null"},
        {"target", targets, R"({"targets":[{"code":"de","host":"h","port":443}]})",
         R"({"targets":[{"code":"de","host":"h","port":443}]})"},
        {"port limits", targets,
         R"({"targets":[{"code":"a","host":"h","port":0},{"code":"b","host":"h","port":65535}]})",
         R"({"targets":[{"code":"a","host":"h","port":0},{"code":"b","host":"h","port":65535}]})"},
        {"quoted port", targets, R"({"targets":[{"code":"de","host":"h","port":"443"}]})",
         "ERR invalid type: string"},
        {"port above u16", targets, R"({"targets":[{"code":"de","host":"h","port":70000}]})",
         "ERR invalid value: integer `70000`, expected u16"},
        {"negative port", targets, R"({"targets":[{"code":"de","host":"h","port":-1}]})",
         "ERR invalid value: integer `-1`, expected u16"},
        {"target without host", targets, R"({"targets":[{"code":"de","port":1}]})",
         "ERR missing field `host`"},
        {"no targets", targets, "{}", R"({"targets":[]})"},
    };
    for (const Case& c : cases) check(c);
}

TEST(BackendRecords, FeedbackAndSupport) {
    const Case cases[] = {
        {"empty thread", feedback, "{}", R"({"has_unread":false,"items":[]})"},
        {"item defaults", feedback, R"({"items":[{"id":7}]})",
         R"({"has_unread":false,"items":[{"id":7,"message":"","reply":null,"replied_at":null,)"
         R"("created_at":""}]})"},
        {"snake_case key is not an alias", feedback,
         R"({"hasUnread":true,"items":[{"id":7,"created_at":"t","reply":"r","repliedAt":"s"}]})",
         R"({"has_unread":true,"items":[{"id":7,"message":"","reply":"r","replied_at":"s",)"
         R"("created_at":""}]})"},
        {"thread item without id", feedback, R"({"items":[{"message":"x"}]})",
         "ERR missing field `id`"},
        {"null message", feedback, R"({"items":[{"id":1,"message":null}]})",
         "ERR invalid type: null"},
        {"null hasUnread", feedback, R"({"hasUnread":null})", "ERR invalid type: null"},
        {"message row", messages,
         R"({"messages":[{"id":1,"role":"user","message":"hi","user_name":"A","created_at":"t"}]})",
         R"([{"role":"user","message":"hi","created_at":"t"}])"},
        {"camelCase key is not an alias", messages, R"({"messages":[{"id":1,"createdAt":"t"}]})",
         R"([{"role":"","message":"","created_at":""}])"},
        {"message above i64", messages, R"({"messages":[{"id":9223372036854775808}]})",
         "ERR invalid value: integer"},
        {"ticket defaults", ticket, R"({"ticket":{"internal_ticket_id":5}})",
         R"({"status":"","rating":null})"},
        {"negative rating passed on", ticket,
         R"({"ticket":{"internal_ticket_id":5,"status":"closed","rating":-3}})",
         R"({"status":"closed","rating":-3})"},
        {"null ticket", ticket, R"({"ticket":null})", "null"},
        {"no ticket", ticket, "{}", "null"},
        {"ticket without id", ticket, R"({"ticket":{}})", "ERR missing field `internal_ticket_id`"},
        {"fractional rating", ticket, R"({"ticket":{"internal_ticket_id":5,"rating":4.5}})",
         "ERR invalid type: floating point"},
        {"attachment values only, sorted", attachments, R"({"files":[{"url":"u","file_size":10}]})",
         R"([{"file_size":10,"url":"u"}])"},
        {"every attachment field, foreign key dropped", attachments,
         R"({"files":[{"id":1,"url":"u","mime_type":"m","file_type":"t","file_size":1,)"
         R"("file_name":"n","file_id":"i"}]})",
         R"([{"file_id":"i","file_name":"n","file_size":1,"file_type":"t","mime_type":"m",)"
         R"("url":"u"}])"},
        {"empty attachment", attachments, R"({"files":[{}]})", "[{}]"},
        {"no files", attachments, R"({"files":[]})", "[]"},
        {"no files key", attachments, "{}", "[]"},
        {"null files", attachments, R"({"files":null})", "ERR invalid type: null"},
    };
    for (const Case& c : cases) check(c);
}

// Every key of every front-end form with a value in it, so that each key name and each value is
// pinned byte for byte (the cases above mostly see the nulls and defaults).
TEST(BackendRecords, FrontEndFormsWithEveryValueGiven) {
    const Case cases[] = {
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
        {"version", version,
         R"({"versionCode":12,"version":"1.2","apkUrl":"u","changelog":"c","required":false})",
         R"({"version_code":12,"version":"1.2","url":"u","changelog":"c","required":false})"},
        {"feedback thread", feedback,
         R"({"hasUnread":true,"items":[{"id":1,"message":"m","reply":"r","repliedAt":"ra",)"
         R"("createdAt":"ca"}]})",
         R"({"has_unread":true,"items":[{"id":1,"message":"m","reply":"r","replied_at":"ra",)"
         R"("created_at":"ca"}]})"},
        {"ticket", ticket,
         R"({"ticket":{"internal_ticket_id":5,"external_ticket_id":"x","status":"open","rating":4}})",
         R"({"status":"open","rating":4})"},
    };
    for (const Case& c : cases) check(c);
}

Subscription account_with_money(double balance, double bonus) {
    Subscription s;
    s.balance = balance;
    s.bonus = bonus;
    return s;
}

// Values that no decoder produces but an encoder may still meet.
TEST(BackendRecords, EncodersWriteEveryKeyAndNeverInvalidJson) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const std::pair<std::string, std::string_view> cases[] = {
        {json::encode(PaymentCreateRequest{12, "", "sbp"}),
         R"({"serviceId":12,"email":"","paySystem":"sbp"})"},
        {json::encode(TopupRequest{500}), R"({"amount":500.0})"},
        {json::encode(TopupRequest{99.99}), R"({"amount":99.99})"},
        {json::encode(TopupRequest{nan}), R"({"amount":null})"},
        {json::encode(PaymentResultReply{std::nullopt, false, inf, std::nullopt, std::nullopt}),
         R"({"pay_url":null,"paid_from_balance":false,"shortfall":null,"status":null,)"
         R"("error":null})"},
        {json::encode(to_account_state(account_with_money(-inf, 1e16))),
         R"({"state":"","expires_at":null,"shm_user_id":null,"active_category":null,)"
         R"("active_service_name":null,"balance":null,"bonus":1e16,"trial_available":false,)"
         R"("support_url":null,"traffic_used_bytes":null,"traffic_limit_bytes":null})"},
        {json::encode(OtaProgress{1048576, std::nullopt}),
         R"({"downloaded":1048576,"total":null})"},
        {json::encode(OtaProgress{5, 10}), R"({"downloaded":5,"total":10})"},
        {json::encode(OtaCheckReply{"0.3.0", "0.2.32", "", false}),
         R"({"version":"0.3.0","current":"0.2.32","notes":"","required":false})"},
        {json::encode(StateReply{"connected", std::nullopt}),
         R"({"state":"connected","error":null})"},
        {json::encode(SupportMessageRow{{7, "user", "a\nb\"\xff", "name", "t"}}),
         "{\"role\":\"user\",\"message\":\"a\\nb\\\"\xEF\xBF\xBD\",\"created_at\":\"t\"}"},
    };
    for (const auto& [got, expected] : cases) EXPECT_EQ(got, expected);
}

}  // namespace
}  // namespace velka::api
