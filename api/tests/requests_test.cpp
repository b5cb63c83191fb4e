/*
 * Checks the request functions against a local TLS backend, from the bytes they send to the value
 * they return. outcome() flattens every kind of result into one line of text, so functions with
 * different return types fit in one table as a Call. RequestsTest::run sets up a reply, makes the
 * call and hands back that line with the recorded request; one large table looks at the request,
 * the other at the line. Separate tests cover file uploads, time-outs and the move to a second
 * origin. The last tests feed the WireGuard session parsers directly, without a server.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "velka/api/request_frame.hpp"
#include "velka/api/requests/account.hpp"
#include "velka/api/requests/auth.hpp"
#include "velka/api/requests/billing.hpp"
#include "velka/api/requests/catalogue.hpp"
#include "velka/api/requests/feedback.hpp"
#include "velka/api/requests/nodes.hpp"
#include "velka/api/requests/notifications.hpp"
#include "velka/api/requests/support.hpp"
#include "velka/api/requests/wg_session.hpp"
#include "velka/platform/paths.hpp"
#include "velka/test_support/backend_world.hpp"
#include "velka/test_support/memory_session_store.hpp"

namespace velka::api {
namespace {

using testing::BackendWorld;
using testing::kHostA;
using testing::kHostB;
using testing::origin_of;

// Requests that carry it send "Bearer tok-1"; the table of requests builds its expected header
// from this constant.
const std::string kToken = "tok-1";

// What a call gave, as one comparable line.
template <class T>
std::string outcome(const std::expected<T, ApiError>& result) {
    // The branch is chosen at compile time, and void has to be sorted out first because there is
    // no value to dereference. The last branch takes all remaining types, so a new return type
    // works here as soon as json::encode accepts it.
    if (result) {
        if constexpr (std::is_void_v<T>) {
            return "ok";
        } else if constexpr (std::is_same_v<T, VpnConfigReply>) {
            // The configuration is passed on unchanged, blanks and line breaks included, so a row
            // can prove that the function did not reformat it.
            if (const auto* text = std::get_if<std::string>(&*result)) return "ok config " + *text;
            const WgBusy& busy = std::get<WgBusy>(*result);
            // An absent label is shown as "-". With nothing but the busy code in the reply the
            // line reads "ok busy - false 0".
            return fmt::format("ok busy {} {} {}", busy.holder_label.value_or("-"),
                               busy.holder_stale, busy.free_in_sec);
        } else if constexpr (std::is_same_v<T, StatusClass>) {
            // Indexed by the enum's numeric value, so the names have to stand in the order in
            // which StatusClass declares its values.
            constexpr std::string_view kNames[] = {"Success", "Conflict", "Other"};
            return "ok " + std::string(kNames[static_cast<int>(*result)]);
        } else {
            return "ok " + json::encode(*result);
        }
    }
    // One branch per alternative of ApiError. Network gives the bare word, because its message
    // depends on ports and on curl's wording. Decode keeps its message, which the tables compare
    // by prefix.
    return std::visit(
        [](const auto& e) -> std::string {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, ApiError::Network>) return "Network";
            if constexpr (std::is_same_v<E, ApiError::Unauthorized>) return "Unauthorized";
            if constexpr (std::is_same_v<E, ApiError::RateLimited>) return "RateLimited";
            if constexpr (std::is_same_v<E, ApiError::Api>) {
                // An empty code leaves two blanks in a row and an absent hint becomes "-", so a
                // 502 with an HTML page reads "Api 502  -". The doubled blank in the expected
                // texts is therefore needed.
                return "Api " + std::to_string(e.status) + " " + e.code + " " +
                       e.hint.value_or("-");
            }
            if constexpr (std::is_same_v<E, ApiError::Decode>) return "Decode " + e.message;
        },
        result.error().value);
}

using Call = std::function<std::string(const ApiClient&)>;

// Every request function of this folder, each with a reply body it accepts.
struct Endpoint {
    // Used in failure messages only.
    std::string_view name;
    std::string method;
    std::string path;  // without base path and query
    // Takes the client as an argument, so the same entry can run against a client of its own in
    // each test.
    Call call;
};

// Only two members are set. The unset ones must be missing from the sent JSON, which is then
// {"file_size":10,"url":"u"}.
const std::vector<SupportAttachment> kOneAttachment{{.file_id = std::nullopt,
                                                     .url = "u",
                                                     .file_name = std::nullopt,
                                                     .file_type = std::nullopt,
                                                     .mime_type = std::nullopt,
                                                     .file_size = 10}};

// Every request function but `api_feedback`, whose time-out of its own is too long for a test
// that waits for it (the table of requests below checks its request).
std::vector<Endpoint> endpoints() {
    // The time-out test goes through this list with "{}" as the reply of the good origin. A GET
    // added here therefore has to accept an empty object and give "ok". A POST is expected to stop
    // at the silent origin, so its reply is not read there. The paths stand without a base path
    // because that test builds its clients on the bare origin.
    return {
        {"sign-in", "POST", "/desktop/auth",
         [](const ApiClient& a) { return outcome(api_desktop_auth(a, "a", "b", "c")); }},
        {"sign-in link", "POST", "/desktop/auth/exchange",
         [](const ApiClient& a) { return outcome(api_desktop_auth_exchange(a, "t", "c")); }},
        {"sign-out", "POST", "/account/sign-out",
         [](const ApiClient& a) { return outcome(api_account_sign_out(a, kToken)); }},
        {"password reset code", "POST", "/account/password-reset/request",
         [](const ApiClient& a) { return outcome(api_password_reset_request(a, "e")); }},
        {"password reset", "POST", "/account/password-reset/confirm",
         [](const ApiClient& a) { return outcome(api_password_reset_confirm(a, "e", "c", "p")); }},
        {"branding", "GET", "/branding-public",
         [](const ApiClient& a) { return outcome(api_branding_public(a)); }},
        {"mobile app version", "GET", "/version",
         [](const ApiClient& a) { return outcome(api_version(a)); }},
        {"ping targets", "GET", "/nodes/ping-targets",
         [](const ApiClient& a) { return outcome(api_ping_targets(a, kToken, "wg", 42)); }},
        {"tariffs", "GET", "/tariffs",
         [](const ApiClient& a) { return outcome(api_tariffs(a, kToken, false)); }},
        {"trial", "POST", "/trial/start",
         [](const ApiClient& a) { return outcome(api_trial_start(a, kToken, "wg")); }},
        {"autopay list", "GET", "/autopay/list",
         [](const ApiClient& a) { return outcome(api_autopay_list(a, kToken)); }},
        {"notifications", "GET", "/notifications",
         [](const ApiClient& a) { return outcome(api_notifications(a, kToken, 0)); }},
        {"promo apply", "POST", "/promo/apply",
         [](const ApiClient& a) { return outcome(api_promo_apply(a, kToken, "ABC123")); }},
        {"promo redeem", "POST", "/promo/redeem",
         [](const ApiClient& a) { return outcome(api_promo_redeem(a, kToken, "ABC123")); }},
        {"feedback thread", "GET", "/feedback/mine",
         [](const ApiClient& a) { return outcome(api_feedback_mine(a, kToken)); }},
        {"feedback seen", "POST", "/feedback/mine/seen",
         [](const ApiClient& a) { return outcome(api_feedback_seen(a, kToken)); }},
        {"support ticket", "GET", "/support/ticket",
         [](const ApiClient& a) { return outcome(api_support_ticket(a, kToken)); }},
        {"support rate", "POST", "/support/rate",
         [](const ApiClient& a) { return outcome(api_support_rate(a, kToken, 5)); }},
        {"support upload", "POST", "/support/upload",
         [](const ApiClient& a) {
             // Uses the function's default time-out. The time-out test does not run this entry's
             // call but makes its own with a shorter limit, recognising the entry by its path, so
             // the path must stay as it is.
             return outcome(api_support_upload(a, kToken, {{"app.log", "x"}}));
         }},
        {"support message", "POST", "/support/messages",
         [](const ApiClient& a) {
             return outcome(api_support_message(a, kToken, "hi", {}, "0.2.32", "Linux"));
         }},
        {"support upsert", "POST", "/support/upsert",
         [](const ApiClient& a) {
             return outcome(api_support_upsert(a, kToken, "hi", {}, "0.2.32", "Linux"));
         }},
        {"WireGuard heartbeat", "POST", "/wg/session/heartbeat",
         [](const ApiClient& a) { return outcome(api_wg_heartbeat(a, kToken, 7)); }},
        {"top-up", "POST", "/balance/topup",
         [](const ApiClient& a) { return outcome(api_balance_topup(a, kToken, 500)); }},
        {"autopay cancel", "POST", "/autopay/cancel",
         [](const ApiClient& a) { return outcome(api_autopay_cancel(a, kToken)); }},
        {"payment", "POST", "/payment/create",
         [](const ApiClient& a) { return outcome(api_payment_create(a, kToken, 7, "", "card")); }},
        {"service delete", "POST", "/service/delete",
         [](const ApiClient& a) { return outcome(api_service_delete(a, kToken, 7)); }},
        {"payments history", "GET", "/payments/history",
         [](const ApiClient& a) { return outcome(api_payments_history(a, kToken)); }},
        {"pairing confirm", "POST", "/tv/pair/confirm",
         [](const ApiClient& a) { return outcome(api_tv_pair_confirm(a, kToken, "123")); }},
        {"pairing init", "POST", "/tv/pair/init",
         [](const ApiClient& a) { return outcome(api_tv_pair_init(a, "id")); }},
        {"support messages", "GET", "/support/messages",
         [](const ApiClient& a) { return outcome(api_support_messages(a, kToken)); }},
        {"notifications read", "POST", "/notifications/read",
         [](const ApiClient& a) { return outcome(api_notifications_read(a, kToken, 3)); }},
        {"nodes", "GET", "/nodes",
         [](const ApiClient& a) { return outcome(api_nodes(a, kToken, "wg", 42, true)); }},
        {"subscription", "GET", "/subscription",
         [](const ApiClient& a) { return outcome(api_subscription(a, kToken, "wg", 42, true)); }},
        {"tunnel configuration", "GET", "/vpn-config",
         [](const ApiClient& a) { return outcome(api_vpn_config(a, kToken, "DE", "wg", 42)); }},
        {"sign-up with a code", "POST", "/account/sign-up/request",
         [](const ApiClient& a) {
             return outcome(api_sign_up_request(a, kToken, "e", "p", true, true));
         }},
        {"sign-up", "POST", "/account/sign-up",
         [](const ApiClient& a) {
             return outcome(api_sign_up(a, kToken, "e", "p", std::nullopt, true, true));
         }},
    };
}

// One backend and one client for each test. The client's address has a longer base path than in
// the other tests of this suite, so a request that forgets the base path misses the reply that was
// set up for it.
class RequestsTest : public BackendWorld {
  protected:
    void SetUp() override {
        BackendWorld::SetUp();
        backend_ = start_backend();
        // The backend has to be started first, since its port goes into the client's options.
        api_ = client(origin_of(kHostA) + "/api/v1/velka",
                      {test::connect_to(kHostA, backend_->port())});
    }

    // Answers `reply` on one endpoint, runs `call` and gives its outcome with the one request.
    std::pair<std::string, test::RecordedRequest> run(const std::string& method,
                                                      const std::string& path, test::Reply reply,
                                                      const Call& call) {
        // Set up again for each call, so successive rows can give different replies on one path.
        backend_->on(method, "/api/v1/velka" + path, std::move(reply));
        const std::size_t before = backend_->request_count();
        std::string got = call(api_);
        auto requests = backend_->requests();
        // Exactly one more request: a hidden retry, or a call that fails before it sends, shows up
        // here. The non-fatal form is used because gtest's fatal assertions work only in functions
        // that return void.
        EXPECT_EQ(requests.size(), before + 1) << path;
        // back() on an empty list is undefined, so a call that sent nothing gives an empty record.
        // The failed check above has reported it by then.
        return {got, requests.empty() ? test::RecordedRequest{} : requests.back()};
    }

    std::unique_ptr<test::TestBackend> backend_;
    // Kept for the whole test, so consecutive calls can reuse its connection. The upload test
    // relies on this.
    ApiClient api_;
};

TEST_F(RequestsTest, MethodPathQueryHeadersAndBody) {
    struct Case {
        std::string_view what;
        std::string method;
        // The path under which the reply is set up, without the query. The target below is what
        // the request line must contain, query included.
        std::string path;
        Call call;
        std::string target;  // as sent, after the base path
        std::string body;    // "" for none
        // True by default, so the rows that name it are the calls made before there is a session,
        // such as sign-in, password reset and branding.
        bool bearer = true;
    };
    // Keys are in alphabetical order, and an empty attachment list is written and not dropped. The
    // device model comes from the caller, while "platform" is "windows" even in the row that
    // passes "Linux".
    const std::string msg_body_none =
        R"({"appVersion":"0.2.32","attachments":[],"deviceModel":"Windows Desktop",)"
        R"("message":"hi","platform":"windows"})";
    // A function that makes calls, so the rows differ only in the logs. The lambda copies the view
    // and not the text behind it, which works because the rows pass string literals.
    const auto feedback = [](std::optional<std::string_view> logs) -> Call {
        return [logs](const ApiClient& a) {
            return outcome(api_feedback(a, kToken, "hi", logs, "0.2.32", "Windows 10"));
        };
    };
    // Left open at the end so that a row can close it or add recentLogs first. Absent logs leave
    // the key out, while empty logs send "recentLogs":"".
    const std::string feedback_body =
        R"({"androidVer":"windows","appVersion":"0.2.32","deviceModel":"Windows 10",)"
        R"("message":"hi","platform":"windows")";
    // Captures by value, since the returned call runs long after these parameters are gone. The
    // views inside still point at the literals of the table. The calls for subscriptions and
    // configurations below follow the same pattern.
    const auto nodes = [](std::optional<std::string_view> prefer, std::optional<std::int64_t> id,
                          bool fresh) -> Call {
        return [=](const ApiClient& a) { return outcome(api_nodes(a, kToken, prefer, id, fresh)); };
    };
    const auto subscription = [](std::optional<std::string_view> prefer,
                                 std::optional<std::int64_t> id, bool fresh) -> Call {
        return [=](const ApiClient& a) {
            return outcome(api_subscription(a, kToken, prefer, id, fresh));
        };
    };
    // The server name has rules of its own: "auto" is left out, but only in this exact spelling,
    // so "Auto" is sent. An empty name is sent as "server=". The rows also expect "awg=1" at the
    // end of each configuration request, whatever the arguments are.
    const auto vpn_config = [](std::optional<std::string_view> server,
                               std::optional<std::string_view> prefer,
                               std::optional<std::int64_t> id) -> Call {
        return [=](const ApiClient& a) {
            return outcome(api_vpn_config(a, kToken, server, prefer, id));
        };
    };
    // Only an absent referrer drops the key. 0 and -4 are sent as they are, so neither may be used
    // to mean "no referrer".
    const auto sign_up = [](std::optional<std::int64_t> referrer) -> Call {
        return [=](const ApiClient& a) {
            return outcome(api_sign_up(a, kToken, "e", "p", referrer, true, true));
        };
    };
    // One row passes 9007199254740993, which is two to the power of 53 plus one. A detour through
    // a double would round it to 9007199254740992, so the exact digits prove that the id stays an
    // integer all the way.
    const auto notifications_read = [](std::int64_t up_to) -> Call {
        return
            [=](const ApiClient& a) { return outcome(api_notifications_read(a, kToken, up_to)); };
    };
    // The amount is a double, and the encoder marks it as one: 500 is sent as 500.0 and 99.99 as
    // 99.99.
    const auto topup = [](double amount) -> Call {
        return [=](const ApiClient& a) { return outcome(api_balance_topup(a, kToken, amount)); };
    };
    // Also left open: the rows add a referrer or just the closing brace. The request for a code
    // and the sign-up itself share these four keys.
    const std::string sign_up_body =
        R"({"acceptedPolicy":true,"acceptedTerms":true,"email":"e","password":"p")";
    // An empty preference is treated in two ways, and the rows pin down which call does what.
    // Nodes and ping targets send "prefer=", while the trial and the subscription leave the key
    // out. Text from the user is passed on as given: blanks, case and quotes in codes, e-mails and
    // passwords are kept and only escaped. In a query "&" and "=" are encoded, so "wg&admin=1"
    // stays one value. Ratings such as -1 or 1000 are not limited on this side.
    const Case cases[] = {
        {"sign-in without bearer", "POST", "/desktop/auth",
         [](const ApiClient& a) { return outcome(api_desktop_auth(a, "me\"@x", "pa ss", "guid")); },
         "/desktop/auth", R"({"deviceMaterial":"guid","login":"me\"@x","password":"pa ss"})",
         false},
        {"sign-in link without bearer", "POST", "/desktop/auth/exchange",
         [](const ApiClient& a) { return outcome(api_desktop_auth_exchange(a, "t\"1", "guid")); },
         "/desktop/auth/exchange", R"({"deviceMaterial":"guid","token":"t\"1"})", false},
        {"sign-out", "POST", "/account/sign-out",
         [](const ApiClient& a) { return outcome(api_account_sign_out(a, kToken)); },
         "/account/sign-out", "{}"},
        {"reset code without bearer", "POST", "/account/password-reset/request",
         [](const ApiClient& a) { return outcome(api_password_reset_request(a, " E@x ")); },
         "/account/password-reset/request", R"({"email":" E@x ","mode":"code"})", false},
        {"new password without bearer", "POST", "/account/password-reset/confirm",
         [](const ApiClient& a) { return outcome(api_password_reset_confirm(a, "e", "", "n\"p")); },
         "/account/password-reset/confirm", R"({"code":"","email":"e","password":"n\"p"})", false},
        {"sign-up code without password", "POST", "/account/sign-up/confirm",
         [](const ApiClient& a) {
             // The body has no password key, and without a referrer only the code and the e-mail
             // are left. The dash in the code is kept.
             return outcome(api_sign_up_confirm(a, kToken, "e", "1111-2222", std::nullopt));
         },
         "/account/sign-up/confirm", R"({"code":"1111-2222","email":"e"})"},
        {"sign-up code with a referrer", "POST", "/account/sign-up/confirm",
         [](const ApiClient& a) { return outcome(api_sign_up_confirm(a, kToken, "e", "", 0)); },
         "/account/sign-up/confirm", R"({"code":"","email":"e","referrerId":0})"},
        {"branding without bearer", "GET", "/branding-public",
         [](const ApiClient& a) { return outcome(api_branding_public(a)); }, "/branding-public", "",
         false},
        {"mobile app version without bearer", "GET", "/version",
         [](const ApiClient& a) { return outcome(api_version(a)); }, "/version", "", false},
        {"feedback without logs", "POST", "/feedback", feedback(std::nullopt), "/feedback",
         feedback_body + "}"},
        {"feedback with empty logs", "POST", "/feedback", feedback(""), "/feedback",
         feedback_body + R"(,"recentLogs":""})"},
        {"feedback with logs", "POST", "/feedback", feedback("line1\nline2"), "/feedback",
         feedback_body + R"(,"recentLogs":"line1\nline2"})"},
        {"support ticket", "GET", "/support/ticket",
         [](const ApiClient& a) { return outcome(api_support_ticket(a, kToken)); },
         "/support/ticket", ""},
        {"WireGuard heartbeat", "POST", "/wg/session/heartbeat",
         [](const ApiClient& a) { return outcome(api_wg_heartbeat(a, kToken, -7)); },
         "/wg/session/heartbeat", R"({"userServiceId":-7})"},
        {"targets without arguments", "GET", "/nodes/ping-targets",
         [](const ApiClient& a) { return outcome(api_ping_targets(a, kToken, {}, {})); },
         "/nodes/ping-targets", ""},
        {"targets with both", "GET", "/nodes/ping-targets",
         [](const ApiClient& a) { return outcome(api_ping_targets(a, kToken, "wg", 42)); },
         "/nodes/ping-targets?prefer=wg&userServiceId=42", ""},
        {"targets with a negative id", "GET", "/nodes/ping-targets",
         [](const ApiClient& a) { return outcome(api_ping_targets(a, kToken, {}, -5)); },
         "/nodes/ping-targets?userServiceId=-5", ""},
        {"targets with an empty preference", "GET", "/nodes/ping-targets",
         [](const ApiClient& a) { return outcome(api_ping_targets(a, kToken, "", {})); },
         "/nodes/ping-targets?prefer=", ""},
        {"targets with a blank, a slash and a Cyrillic letter", "GET", "/nodes/ping-targets",
         [](const ApiClient& a) { return outcome(api_ping_targets(a, kToken, "a b/ж", {})); },
         "/nodes/ping-targets?prefer=a%20b%2F%D0%B6", ""},
        {"tariffs", "GET", "/tariffs",
         [](const ApiClient& a) { return outcome(api_tariffs(a, kToken, false)); }, "/tariffs", ""},
        {"fresh tariffs", "GET", "/tariffs",
         [](const ApiClient& a) { return outcome(api_tariffs(a, kToken, true)); },
         "/tariffs?fresh=1", ""},
        {"trial without preference", "POST", "/trial/start",
         [](const ApiClient& a) { return outcome(api_trial_start(a, kToken, {})); }, "/trial/start",
         "{}"},
        {"trial with an empty preference", "POST", "/trial/start",
         [](const ApiClient& a) { return outcome(api_trial_start(a, kToken, "")); }, "/trial/start",
         "{}"},
        {"trial with a preference", "POST", "/trial/start",
         [](const ApiClient& a) { return outcome(api_trial_start(a, kToken, "wg")); },
         "/trial/start?prefer=wg", "{}"},
        {"trial preference cannot add parameters", "POST", "/trial/start",
         [](const ApiClient& a) { return outcome(api_trial_start(a, kToken, "wg&admin=1")); },
         "/trial/start?prefer=wg%26admin%3D1", "{}"},
        {"autopay list", "GET", "/autopay/list",
         [](const ApiClient& a) { return outcome(api_autopay_list(a, kToken)); }, "/autopay/list",
         ""},
        {"notifications since 0", "GET", "/notifications",
         [](const ApiClient& a) { return outcome(api_notifications(a, kToken, 0)); },
         "/notifications?since=0", ""},
        {"notifications since -1", "GET", "/notifications",
         [](const ApiClient& a) { return outcome(api_notifications(a, kToken, -1)); },
         "/notifications?since=-1", ""},
        {"promo apply", "POST", "/promo/apply",
         [](const ApiClient& a) { return outcome(api_promo_apply(a, kToken, "ABC123")); },
         "/promo/apply", R"({"code":"ABC123"})"},
        {"promo redeem keeps blanks and case", "POST", "/promo/redeem",
         [](const ApiClient& a) { return outcome(api_promo_redeem(a, kToken, " aB \"1")); },
         "/promo/redeem", R"({"code":" aB \"1"})"},
        {"feedback thread", "GET", "/feedback/mine",
         [](const ApiClient& a) { return outcome(api_feedback_mine(a, kToken)); }, "/feedback/mine",
         ""},
        {"feedback seen", "POST", "/feedback/mine/seen",
         [](const ApiClient& a) { return outcome(api_feedback_seen(a, kToken)); },
         "/feedback/mine/seen", "{}"},
        {"rating 5", "POST", "/support/rate",
         [](const ApiClient& a) { return outcome(api_support_rate(a, kToken, 5)); },
         "/support/rate", R"({"rating":5})"},
        {"rating -1 unchanged", "POST", "/support/rate",
         [](const ApiClient& a) { return outcome(api_support_rate(a, kToken, -1)); },
         "/support/rate", R"({"rating":-1})"},
        {"rating 1000 unchanged", "POST", "/support/rate",
         [](const ApiClient& a) { return outcome(api_support_rate(a, kToken, 1000)); },
         "/support/rate", R"({"rating":1000})"},
        {"message without attachments", "POST", "/support/messages",
         [](const ApiClient& a) {
             return outcome(api_support_message(a, kToken, "hi", {}, "0.2.32", "Windows Desktop"));
         },
         "/support/messages", msg_body_none},
        {"upsert with an attachment and an escaped text", "POST", "/support/upsert",
         [](const ApiClient& a) {
             // The line break and the quotes must arrive as JSON escapes, and the attachment shows
             // only its two set members.
             return outcome(
                 api_support_upsert(a, kToken, "a\n\"b\"", kOneAttachment, "0.2.32", "Linux"));
         },
         "/support/upsert",
         R"({"appVersion":"0.2.32","attachments":[{"file_size":10,"url":"u"}],)"
         R"("deviceModel":"Linux","message":"a\n\"b\"","platform":"windows"})"},
        {"top-up of a whole amount", "POST", "/balance/topup", topup(500), "/balance/topup",
         R"({"amount":500.0})"},
        {"top-up with a fraction", "POST", "/balance/topup", topup(99.99), "/balance/topup",
         R"({"amount":99.99})"},
        {"autopay cancel", "POST", "/autopay/cancel",
         [](const ApiClient& a) { return outcome(api_autopay_cancel(a, kToken)); },
         "/autopay/cancel", "{}"},
        {"payment with an empty e-mail", "POST", "/payment/create",
         [](const ApiClient& a) { return outcome(api_payment_create(a, kToken, 7, "", "card")); },
         "/payment/create", R"({"serviceId":7,"email":"","paySystem":"card"})"},
        {"service delete", "POST", "/service/delete",
         [](const ApiClient& a) { return outcome(api_service_delete(a, kToken, -5)); },
         "/service/delete", R"({"userServiceId":-5})"},
        {"pairing confirm keeps blanks and case", "POST", "/tv/pair/confirm",
         [](const ApiClient& a) { return outcome(api_tv_pair_confirm(a, kToken, " Ab 12 ")); },
         "/tv/pair/confirm", R"({"code":" Ab 12 "})"},
        {"payments history", "GET", "/payments/history",
         [](const ApiClient& a) { return outcome(api_payments_history(a, kToken)); },
         "/payments/history", ""},
        {"support messages", "GET", "/support/messages",
         [](const ApiClient& a) { return outcome(api_support_messages(a, kToken)); },
         "/support/messages", ""},
        {"read up to 0", "POST", "/notifications/read", notifications_read(0),
         "/notifications/read", R"({"upTo":0})"},
        {"read up to -1", "POST", "/notifications/read", notifications_read(-1),
         "/notifications/read", R"({"upTo":-1})"},
        {"read up to an id beyond a double's precision", "POST", "/notifications/read",
         notifications_read(9007199254740993), "/notifications/read",
         R"({"upTo":9007199254740993})"},
        {"nodes without arguments", "GET", "/nodes", nodes({}, {}, false), "/nodes", ""},
        {"fresh nodes", "GET", "/nodes", nodes({}, {}, true), "/nodes?fresh=1", ""},
        {"nodes with everything", "GET", "/nodes", nodes("wg", 42, true),
         "/nodes?prefer=wg&userServiceId=42&fresh=1", ""},
        {"nodes send an empty preference", "GET", "/nodes", nodes("", {}, false),
         "/nodes?prefer=", ""},
        {"nodes encode the preference", "GET", "/nodes", nodes("a b/c", -3, false),
         "/nodes?prefer=a%20b%2Fc&userServiceId=-3", ""},
        {"subscription leaves an empty preference out", "GET", "/subscription",
         subscription("", {}, false), "/subscription", ""},
        {"subscription with everything", "GET", "/subscription", subscription("awg", -1, true),
         "/subscription?prefer=awg&userServiceId=-1&fresh=1", ""},
        {"subscription of a service", "GET", "/subscription", subscription("", 7, false),
         "/subscription?userServiceId=7", ""},
        {"configuration of a server", "GET", "/vpn-config", vpn_config("DE", "wg", 42),
         "/vpn-config?server=DE&prefer=wg&userServiceId=42&awg=1", ""},
        {"configuration leaves auto out", "GET", "/vpn-config", vpn_config("auto", "vless", 7),
         "/vpn-config?prefer=vless&userServiceId=7&awg=1", ""},
        {"configuration without arguments", "GET", "/vpn-config", vpn_config({}, {}, {}),
         "/vpn-config?awg=1", ""},
        {"configuration sends Auto", "GET", "/vpn-config", vpn_config("Auto", {}, {}),
         "/vpn-config?server=Auto&awg=1", ""},
        {"configuration sends an empty server", "GET", "/vpn-config", vpn_config("", {}, {}),
         "/vpn-config?server=&awg=1", ""},
        {"configuration encodes a blank", "GET", "/vpn-config", vpn_config("nl 2", "awg", {}),
         "/vpn-config?server=nl%202&prefer=awg&awg=1", ""},
        {"configuration encodes Cyrillic", "GET", "/vpn-config", vpn_config("Мск", {}, {}),
         "/vpn-config?server=%D0%9C%D1%81%D0%BA&awg=1", ""},
        {"configuration preference cannot add parameters", "GET", "/vpn-config",
         vpn_config({}, "a&b=c", {}), "/vpn-config?prefer=a%26b%3Dc&awg=1", ""},
        {"pairing init without bearer", "POST", "/tv/pair/init",
         [](const ApiClient& a) { return outcome(api_tv_pair_init(a, "id")); }, "/tv/pair/init",
         R"({"tvDeviceId":"id"})", false},
        {"sign-up with a code", "POST", "/account/sign-up/request",
         [](const ApiClient&
                a) { return outcome(api_sign_up_request(a, kToken, "e", "p", true, true)); },
         "/account/sign-up/request", sign_up_body + "}"},
        {"sign-up with referrer 0", "POST", "/account/sign-up", sign_up(0), "/account/sign-up",
         sign_up_body + R"(,"referrerId":0})"},
        {"sign-up with a negative referrer", "POST", "/account/sign-up", sign_up(-4),
         "/account/sign-up", sign_up_body + R"(,"referrerId":-4})"},
        {"sign-up without referrer", "POST", "/account/sign-up", sign_up(std::nullopt),
         "/account/sign-up", sign_up_body + "}"},
    };
    for (const Case& c : cases) {
        // The reply is "{}" for all rows, even where a function needs more: the sign-in reply, for
        // instance, must hold a token. That does no harm, because this test looks at the request
        // and leaves the outcome unused.
        auto [got, req] = run(c.method, c.path, test::Reply{.status = 200, .body = "{}"}, c.call);
        EXPECT_EQ(req.method, c.method) << c.what;
        // Compared as the raw request line has it, so the order of the query parts and the
        // upper-case hex digits of the escapes count too.
        EXPECT_EQ(req.target, "/api/v1/velka" + c.target) << c.what;
        EXPECT_EQ(req.header("authorization"), c.bearer ? "Bearer " + kToken : "") << c.what;
        // A header text of "" could mean an absent header or an empty one, so presence is checked
        // separately.
        EXPECT_EQ(req.has_header("authorization"), c.bearer) << c.what;
        // Byte for byte, which also fixes the order of keys. POST calls without data send "{}" and
        // not an empty body, so they are announced as JSON like the others.
        EXPECT_EQ(req.body, c.body) << c.what;
        // Only a body is announced as JSON; a GET carries neither.
        EXPECT_EQ(req.header("content-type"), c.body.empty() ? "" : "application/json") << c.what;
    }
}

TEST_F(RequestsTest, RepliesAndErrorMapping) {
    struct Case {
        std::string_view what;
        std::string method;
        std::string path;
        Call call;
        int status;
        std::string body;
        // Decode messages go on with details and a position that the rows leave out. Any other
        // line has to match in full.
        std::string expected;  // a prefix for Decode
    };
    // Stands for the ordinary GET that needs a record, so its rows cover the general mapping: an
    // empty 2xx body is a decode error, 401 and 429 win over whatever the body says, and other
    // error statuses keep the code and hint if the body has them.
    const Call tariffs = [](const ApiClient& a) { return outcome(api_tariffs(a, kToken, false)); };
    // The list may be absent, which gives no items and hasUnread = false, but an item without its
    // id makes the whole reply a decode error.
    const Call thread = [](const ApiClient& a) { return outcome(api_feedback_mine(a, kToken)); };
    // Does not read the reply: an empty 204 and a 200 with an HTML page both count as done.
    const Call seen = [](const ApiClient& a) { return outcome(api_feedback_seen(a, kToken)); };
    const Call rate = [](const ApiClient& a) { return outcome(api_support_rate(a, kToken, 1)); };
    // Here the status decides: a 404 is an Api error. A refusal inside a 200 reply is a successful
    // call, and the caller has to look at "ok" in the record.
    const Call apply = [](const ApiClient& a) { return outcome(api_promo_apply(a, kToken, "C")); };
    // Unlike apply, this call gives a record at error statuses too: 404, 429 and 502 all come back
    // as "ok" lines with "ok":false inside. That flag stays false even when a 404 body claims
    // true. A 401 is the exception and stays Unauthorized, so that the session can be renewed.
    const Call redeem = [](const ApiClient& a) {
        return outcome(api_promo_redeem(a, kToken, "C"));
    };
    // At a 2xx status the message counts as sent, whatever the ticket in the reply looks like.
    // Reporting an error there would invite the user to send it a second time.
    const Call upsert = [](const ApiClient& a) {
        return outcome(api_support_upsert(a, kToken, "hi", {}, "0.2.32", "Linux"));
    };
    const Call message = [](const ApiClient& a) {
        return outcome(api_support_message(a, kToken, "hi", {}, "0.2.32", "Linux"));
    };
    // The caller needs the file list for the message that follows, so an empty 2xx body is an
    // error here, while "{}" means that no files were taken.
    const Call upload = [](const ApiClient& a) {
        return outcome(api_support_upload(a, kToken, {{"app.log", "x"}}));
    };
    // The Russian hint from the server is kept word for word next to the code, and user_message
    // later shows such a hint.
    const Call trial = [](const ApiClient& a) { return outcome(api_trial_start(a, kToken, {})); };
    const Call autopay = [](const ApiClient& a) { return outcome(api_autopay_list(a, kToken)); };
    // The reply here has no user id, which is optional and becomes null. The device, token and
    // lifetime are taken over as sent.
    const Call sign_in = [](const ApiClient& a) {
        return outcome(api_desktop_auth(a, "a", "b", "c"));
    };
    // The row sets one flag of the reply, and the expected line shows the defaults of the rest:
    // null for texts and numbers, false for the other flag.
    const Call branding = [](const ApiClient& a) { return outcome(api_branding_public(a)); };
    // No ticket and a null ticket mean the same, and both give null. A ticket that is present must
    // have its internal id; its other texts default to empty and the rating to null.
    const Call ticket = [](const ApiClient& a) { return outcome(api_support_ticket(a, kToken)); };
    const Call heartbeat = [](const ApiClient& a) {
        return outcome(api_wg_heartbeat(a, kToken, 7));
    };
    // A line break after the record is accepted, while a single letter is not, so the decoder
    // reads to the end of the body and does not stop at the closing brace.
    const Call history = [](const ApiClient& a) {
        return outcome(api_payments_history(a, kToken));
    };
    const Call messages = [](const ApiClient& a) {
        return outcome(api_support_messages(a, kToken));
    };
    const Call nodes = [](const ApiClient& a) {
        return outcome(api_nodes(a, kToken, {}, {}, false));
    };
    const Call subscription = [](const ApiClient& a) {
        return outcome(api_subscription(a, kToken, {}, {}, false));
    };
    // The device id is optional: absent and null give the same record, and the pairing still
    // counts as confirmed. A page instead of JSON is a decode error, because this call does read
    // its reply.
    const Call confirm = [](const ApiClient& a) {
        return outcome(api_tv_pair_confirm(a, kToken, "1"));
    };
    // Like the feedback mark, this one only needs a 2xx status, and 202 counts as well as 200.
    const Call read = [](const ApiClient& a) {
        return outcome(api_notifications_read(a, kToken, 1));
    };
    // The reply to a success is not read, but a refusal keeps its code, here service_not_found,
    // for the user's message.
    const Call service_delete = [](const ApiClient& a) {
        return outcome(api_service_delete(a, kToken, 1));
    };
    // The payment link is in the reply, so a 2xx without a body is useless and ends as a decode
    // error. The same holds for the payment below.
    const Call topup = [](const ApiClient& a) { return outcome(api_balance_topup(a, kToken, 1)); };
    const Call payment = [](const ApiClient& a) {
        return outcome(api_payment_create(a, kToken, 1, "", "card"));
    };
    const Call cancel = [](const ApiClient& a) { return outcome(api_autopay_cancel(a, kToken)); };
    // On success the text is handed over unread, so an empty body or "not json" is no error at
    // this level. At 409 the body decides between WgBusy and an Api error.
    const Call config = [](const ApiClient& a) {
        return outcome(api_vpn_config(a, kToken, {}, "wg", 1));
    };
    // Without tvJwt the reply is refused, although the code alone could already be shown on a
    // screen.
    const Call pair_init = [](const ApiClient& a) { return outcome(api_tv_pair_init(a, "id")); };
    const Call sign_up_request = [](const ApiClient& a) {
        return outcome(api_sign_up_request(a, kToken, "e", "p", true, true));
    };
    // Any 2xx completes the sign-up, here a 201 without a body. A taken e-mail comes back as Api
    // 409 with the server's hint.
    const Call sign_up = [](const ApiClient& a) {
        return outcome(api_sign_up(a, kToken, "e", "p", 5, true, true));
    };
    // Stands for the page of a proxy in front of the backend. At an error status it gives an empty
    // code, and in a 2xx reply it separates the calls that read the body from those that do not.
    const std::string html = "<html>bad gateway</html>";
    const std::string not_found = R"({"error":"promo_not_found"})";
    // The record that redeem makes up when it cannot use the body. The message carries the status,
    // so an empty 200 reply ends in "(HTTP 200)". It says "ok":false, because an unreadable reply
    // must not pass for a credited code.
    const auto fallback = [](int status) {
        return "ok {\"ok\":false,\"message\":\"Не удалось активировать (HTTP " +
               std::to_string(status) +
               ")\",\"balance\":null,\"bonus\":null,\"error\":null,\"hint\":null}";
    };
    // The common start of a refusal whose body was readable. The rows append error and hint, so an
    // empty message here differs from the text that fallback supplies.
    const std::string promo_empty = R"({"ok":false,"message":"","balance":null,"bonus":null,)";
    // A busy reply needs three things at once: status 409, valid JSON and exactly the code
    // wg_busy. "wg_busy " with a blank at its end, the same code at 503 and a 409 with plain text
    // all become Api errors, and at 401 the result is Unauthorized. Once the code matches, the
    // other fields are read leniently: a label of 7, a "true" in quotes and 12.5 seconds fall back
    // to no label, false and 0.
    const Case cases[] = {
        {"empty tariffs", "GET", "/tariffs", tariffs, 200, "{}", R"(ok {"tariffs":[]})"},
        {"empty 2xx body", "GET", "/tariffs", tariffs, 200, "",
         "Decode EOF while parsing a value at line 1 column 0"},
        {"text after the record", "GET", "/tariffs", tariffs, 200, "{} x",
         "Decode trailing characters"},
        {"401", "GET", "/tariffs", tariffs, 401, "", "Unauthorized"},
        {"429 with an error body", "GET", "/tariffs", tariffs, 429, R"({"error":"slow"})",
         "RateLimited"},
        {"404 error body", "GET", "/tariffs", tariffs, 404, R"({"error":"x","hint":"h"})",
         "Api 404 x h"},
        {"502 page", "GET", "/tariffs", tariffs, 502, html, "Api 502  -"},
        {"thread item without id", "GET", "/feedback/mine", thread, 200,
         R"({"items":[{"message":"x"}]})", "Decode missing field `id`"},
        {"empty thread", "GET", "/feedback/mine", thread, 200, "{}",
         R"(ok {"hasUnread":false,"items":[]})"},
        {"seen with an empty 204", "POST", "/feedback/mine/seen", seen, 204, "", "ok"},
        {"seen with a page", "POST", "/feedback/mine/seen", seen, 200, html, "ok"},
        {"rating answered 500", "POST", "/support/rate", rate, 500, html, "Api 500  -"},
        {"apply refused in the body", "POST", "/promo/apply", apply, 200,
         R"({"ok":false,"error":"promo_not_found"})",
         "ok " + promo_empty + R"("error":"promo_not_found","hint":null})"},
        {"apply refused by status", "POST", "/promo/apply", apply, 404, not_found,
         "Api 404 promo_not_found -"},
        {"apply null body", "POST", "/promo/apply", apply, 200, "null", "Decode invalid type"},
        {"redeem accepted", "POST", "/promo/redeem", redeem, 200, R"({"ok":true,"bonus":100})",
         R"(ok {"ok":true,"message":"","balance":null,"bonus":100.0,"error":null,"hint":null})"},
        {"redeem 2xx saying no", "POST", "/promo/redeem", redeem, 200, R"({"ok":false})",
         "ok " + promo_empty + R"("error":null,"hint":null})"},
        {"redeem empty 2xx is no success", "POST", "/promo/redeem", redeem, 200, "", fallback(200)},
        {"redeem null ok", "POST", "/promo/redeem", redeem, 200, R"({"ok":null})", fallback(200)},
        {"redeem unknown code", "POST", "/promo/redeem", redeem, 404, not_found,
         "ok " + promo_empty + R"("error":"promo_not_found","hint":null})"},
        {"redeem error status with ok true", "POST", "/promo/redeem", redeem, 404, R"({"ok":true})",
         "ok " + promo_empty + R"("error":null,"hint":null})"},
        {"redeem 502 page", "POST", "/promo/redeem", redeem, 502, html, fallback(502)},
        {"redeem 401 renews the session", "POST", "/promo/redeem", redeem, 401,
         R"({"error":"auth","hint":"h"})", "Unauthorized"},
        {"redeem 429 is a record", "POST", "/promo/redeem", redeem, 429, R"({"message":"m"})",
         R"(ok {"ok":false,"message":"m","balance":null,"bonus":null,"error":null,"hint":null})"},
        {"upsert without ticket", "POST", "/support/upsert", upsert, 200, R"({"ticket":null})",
         "ok"},
        {"upsert empty 2xx is still sent", "POST", "/support/upsert", upsert, 200, "", "ok"},
        {"upsert odd ticket is still sent", "POST", "/support/upsert", upsert, 200,
         R"({"ticket":{}})", "ok"},
        {"upsert 429", "POST", "/support/upsert", upsert, 429, "", "RateLimited"},
        {"message 204", "POST", "/support/messages", message, 204, "", "ok"},
        {"message 401", "POST", "/support/messages", message, 401, "", "Unauthorized"},
        {"upload without files", "POST", "/support/upload", upload, 200, "{}",
         R"(ok {"files":[]})"},
        {"upload empty 2xx", "POST", "/support/upload", upload, 200, "", "Decode EOF"},
        {"trial refused by status", "POST", "/trial/start", trial, 409,
         R"({"error":"trial_used","hint":"Пробный период уже был"})",
         "Api 409 trial_used Пробный период уже был"},
        {"autopay 401", "GET", "/autopay/list", autopay, 401, "", "Unauthorized"},
        {"signed in", "POST", "/desktop/auth", sign_in, 200,
         R"({"deviceId":"d","token":"t1","expiresInSec":3600})",
         R"(ok {"deviceId":"d","token":"t1","shmUserId":null,"expiresInSec":3600})"},
        {"sign-in refused", "POST", "/desktop/auth", sign_in, 401, "", "Unauthorized"},
        {"branding flag", "GET", "/branding-public", branding, 200,
         R"({"requireEmailConfirmation":true})",
         R"(ok {"supportUrl":null,"newsChannelUrl":null,"tgSubscribers":null,)"
         R"("requireEmailOnSignup":false,"requireEmailConfirmation":true,"recoveryBaseUrl":null})"},
        {"no ticket", "GET", "/support/ticket", ticket, 200, "{}", R"(ok {"ticket":null})"},
        {"null ticket", "GET", "/support/ticket", ticket, 200, R"({"ticket":null})",
         R"(ok {"ticket":null})"},
        {"ticket", "GET", "/support/ticket", ticket, 200, R"({"ticket":{"internal_ticket_id":5}})",
         R"(ok {"ticket":{"internal_ticket_id":5,"external_ticket_id":"","status":"",)"
         R"("rating":null}})"},
        {"ticket without id", "GET", "/support/ticket", ticket, 200, R"({"ticket":{}})",
         "Decode missing field `internal_ticket_id`"},
        // The heartbeat reads the status alone: a 401 is no reason to sign in again.
        {"heartbeat 204", "POST", "/wg/session/heartbeat", heartbeat, 204, "", "ok Success"},
        {"heartbeat 409 without body", "POST", "/wg/session/heartbeat", heartbeat, 409, "",
         "ok Conflict"},
        {"heartbeat 409 of another code", "POST", "/wg/session/heartbeat", heartbeat, 409,
         R"({"error":"other"})", "ok Conflict"},
        {"heartbeat 401", "POST", "/wg/session/heartbeat", heartbeat, 401, "", "ok Other"},
        {"heartbeat 503 page", "POST", "/wg/session/heartbeat", heartbeat, 503, html, "ok Other"},
        {"empty history", "GET", "/payments/history", history, 200, "{}", R"(ok {"items":[]})"},
        {"history followed by a line break", "GET", "/payments/history", history, 200, "{}\r\n",
         R"(ok {"items":[]})"},
        {"history followed by a letter", "GET", "/payments/history", history, 200, "{}x",
         "Decode trailing characters"},
        {"history not JSON", "GET", "/payments/history", history, 200, html, "Decode"},
        {"empty messages", "GET", "/support/messages", messages, 200, "{}",
         R"(ok {"messages":[]})"},
        {"messages not JSON", "GET", "/support/messages", messages, 200, html, "Decode"},
        {"empty nodes", "GET", "/nodes", nodes, 200, "{}", R"(ok {"nodes":[]})"},
        {"nodes not JSON", "GET", "/nodes", nodes, 200, html, "Decode"},
        {"nodes 401 with an error body", "GET", "/nodes", nodes, 401, R"({"error":"expired"})",
         "Unauthorized"},
        {"subscription not JSON", "GET", "/subscription", subscription, 200, html, "Decode"},
        {"subscription 429 with an error body", "GET", "/subscription", subscription, 429,
         R"({"error":"slow","hint":"h"})", "RateLimited"},
        {"subscription 503 page", "GET", "/subscription", subscription, 503, html, "Api 503  -"},
        {"pairing confirm without device", "POST", "/tv/pair/confirm", confirm, 200, "{}",
         R"(ok {"tvDeviceId":null})"},
        {"pairing confirm with a null device", "POST", "/tv/pair/confirm", confirm, 200,
         R"({"tvDeviceId":null})", R"(ok {"tvDeviceId":null})"},
        {"pairing confirm with a device", "POST", "/tv/pair/confirm", confirm, 200,
         R"({"tvDeviceId":"tv-1"})", R"(ok {"tvDeviceId":"tv-1"})"},
        {"pairing confirm not JSON", "POST", "/tv/pair/confirm", confirm, 200, html, "Decode"},
        {"read mark with an empty 2xx", "POST", "/notifications/read", read, 200, "", "ok"},
        {"read mark with a page", "POST", "/notifications/read", read, 202, html, "ok"},
        {"service delete with an empty 2xx", "POST", "/service/delete", service_delete, 200, "",
         "ok"},
        {"service delete refused", "POST", "/service/delete", service_delete, 404,
         R"({"error":"service_not_found"})", "Api 404 service_not_found -"},
        {"top-up link", "POST", "/balance/topup", topup, 200, R"({"payUrl":"https://pay/1"})",
         R"(ok {"payUrl":"https://pay/1","error":null,"hint":null})"},
        {"top-up empty 2xx", "POST", "/balance/topup", topup, 200, "", "Decode EOF"},
        {"payment empty 2xx", "POST", "/payment/create", payment, 200, "", "Decode EOF"},
        {"autopay cancel empty 2xx", "POST", "/autopay/cancel", cancel, 200, "", "Decode EOF"},
        {"autopay cancelled", "POST", "/autopay/cancel", cancel, 200, R"({"ok":true,"deleted":2})",
         R"(ok {"ok":true,"deleted":2})"},
        {"configuration as sent", "GET", "/vpn-config", config, 200,
         "{ \"outbounds\": [\"ключ\"] }\n", "ok config { \"outbounds\": [\"ключ\"] }\n"},
        {"empty configuration", "GET", "/vpn-config", config, 200, "", "ok config "},
        {"configuration not JSON", "GET", "/vpn-config", config, 200, "not json",
         "ok config not json"},
        {"busy with nothing else", "GET", "/vpn-config", config, 409, R"({"error":"wg_busy"})",
         "ok busy - false 0"},
        {"busy with a holder", "GET", "/vpn-config", config, 409,
         R"({"error":"wg_busy","holderLabel":"X","holderStale":true,"freeInSec":90})",
         "ok busy X true 90"},
        {"busy with fields of the wrong type", "GET", "/vpn-config", config, 409,
         R"({"error":"wg_busy","holderLabel":7,"holderStale":"true","freeInSec":12.5})",
         "ok busy - false 0"},
        {"409 not JSON", "GET", "/vpn-config", config, 409, "not json", "Api 409  -"},
        {"409 of a near code", "GET", "/vpn-config", config, 409, R"({"error":"wg_busy "})",
         "Api 409 wg_busy  -"},
        {"409 of another code", "GET", "/vpn-config", config, 409,
         R"({"error":"other","hint":"h"})", "Api 409 other h"},
        {"busy code at another status", "GET", "/vpn-config", config, 503, R"({"error":"wg_busy"})",
         "Api 503 wg_busy -"},
        {"unknown pool", "GET", "/vpn-config", config, 400, R"({"error":"wg_pool_unknown"})",
         "Api 400 wg_pool_unknown -"},
        {"configuration 401", "GET", "/vpn-config", config, 401, R"({"error":"wg_busy"})",
         "Unauthorized"},
        {"configuration 429", "GET", "/vpn-config", config, 429, R"({"error":"slow"})",
         "RateLimited"},
        {"configuration 503 page", "GET", "/vpn-config", config, 503, html, "Api 503  -"},
        {"pairing token", "POST", "/tv/pair/init", pair_init, 200, R"({"code":"1","tvJwt":"t"})",
         R"(ok {"code":"1","tvJwt":"t"})"},
        {"pairing without token", "POST", "/tv/pair/init", pair_init, 200, R"({"code":"1"})",
         "Decode missing field `tvJwt`"},
        {"pairing init refused", "POST", "/tv/pair/init", pair_init, 500, R"({"error":"x"})",
         "Api 500 x -"},
        {"code sent, reply ignored", "POST", "/account/sign-up/request", sign_up_request, 200, html,
         "ok"},
        {"sign-up done with an empty 2xx", "POST", "/account/sign-up", sign_up, 201, "", "ok"},
        {"e-mail taken", "POST", "/account/sign-up", sign_up, 409,
         R"({"error":"email_taken","hint":"Этот e-mail уже занят"})",
         "Api 409 email_taken Этот e-mail уже занят"},
    };
    for (const Case& c : cases) {
        auto [got, req] =
            run(c.method, c.path, test::Reply{.status = c.status, .body = c.body}, c.call);
        // A row that expects just "Decode" accepts any decode message, which suits the HTML pages,
        // where the wording does not matter.
        if (c.expected.starts_with("Decode")) {
            EXPECT_TRUE(got.starts_with(c.expected)) << c.what << "\n  got: " << got;
        } else {
            EXPECT_EQ(got, c.expected) << c.what;
        }
    }
}

TEST_F(RequestsTest, UploadSendsOnePartPerFile) {
    // The length is given because of the zero byte in the middle: five letters, the zero, 0xff and
    // the line break make 8. Without it the text would end after "bytes" and the test would no
    // longer show that binary logs survive.
    const std::string binary("bytes\0\xff\n", 8);
    auto [got, req] = run(
        "POST", "/support/upload",
        test::Reply{.body = R"({"files":[{"url":"u"},{},{"file_id":"3"}]})"},
        [&](const ApiClient& a) {
            // Three files in one call. Their order matters, since the parts are compared by index
            // below.
            return outcome(api_support_upload(
                a, kToken, {{"app.log", "a\n"}, {"service.log", "s"}, {"singbox.log", binary}}));
        });
    // The reply list keeps its length and order: the empty object in the middle becomes a record
    // of nulls and is not skipped.
    EXPECT_EQ(got, R"(ok {"files":[{"file_id":null,"url":"u","file_name":null,"file_type":null,)"
                   R"("mime_type":null,"file_size":null},{"file_id":null,"url":null,)"
                   R"("file_name":null,"file_type":null,"mime_type":null,"file_size":null},)"
                   R"({"file_id":"3","url":null,"file_name":null,"file_type":null,)"
                   R"("mime_type":null,"file_size":null}]})");
    // The boundary is chosen anew by the sender, so only the text before it can be compared.
    EXPECT_TRUE(req.header("content-type").starts_with("multipart/form-data; boundary="));
    EXPECT_EQ(req.header("authorization"), "Bearer " + kToken);
    // Fatal, because the loop below reads three parts by index.
    ASSERT_EQ(req.files.size(), 3u);
    const std::pair<std::string, std::string> expected[] = {
        {"app.log", "a\n"}, {"service.log", "s"}, {"singbox.log", binary}};
    for (std::size_t i = 0; i < 3; ++i) {
        // All parts share one field name and are told apart by their file names. The content type
        // is the same general binary type for text logs too.
        EXPECT_EQ(req.files[i].name, "file");
        EXPECT_EQ(req.files[i].filename, expected[i].first);
        EXPECT_EQ(req.files[i].content_type, "application/octet-stream");
        EXPECT_EQ(req.files[i].content, expected[i].second);
    }

    // The next request on the same kept connection is plain JSON again.
    auto [rated, next] =
        run("POST", "/support/rate", test::Reply{.body = ""},
            [](const ApiClient& a) { return outcome(api_support_rate(a, kToken, 4)); });
    EXPECT_EQ(rated, "ok");
    EXPECT_EQ(next.header("content-type"), "application/json");
    EXPECT_EQ(next.body, R"({"rating":4})");
    // The upload and this call use the same client. A form left over from the upload would show up
    // here as parts or as a multipart content type.
    EXPECT_TRUE(next.files.empty());
}

TEST_F(RequestsTest, UploadHasItsOwnTimeOut) {
    // The client's 200 ms would cut a 500 ms answer off; the upload's own time-out lets it finish,
    // and when that expires the call ends with Network.
    ApiClientOptions o = options({test::connect_to(kHostA, backend_->port())});
    // Shorter than the 500 ms answer, so the first upload can succeed only if the upload's own
    // limit replaces this one.
    o.http.request_timeout = std::chrono::milliseconds(200);
    auto api =
        build_api_client(brand(origin_of(kHostA), {chain_.intermediate.pin}), std::nullopt, o);
    ASSERT_TRUE(api);
    // A function instead of a fixed reply: it runs on the server's side for each request, and its
    // sleep delays the answer. The path has no base path because this client is built on the bare
    // origin.
    backend_->on("POST", "/support/upload", [](const test::RecordedRequest&) {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        return test::Reply{.body = "{}"};
    });
    const std::vector<SupportUploadFile> files{{"app.log", "x"}};
    EXPECT_EQ(outcome(api_support_upload(*api, kToken, files, std::chrono::seconds(5))),
              R"(ok {"files":[]})");
    // 150 ms is less than the 500 ms the answer takes. The same call with 5 seconds has just
    // succeeded, so the limit is the only difference.
    EXPECT_EQ(outcome(api_support_upload(*api, kToken, files, std::chrono::milliseconds(150))),
              "Network");
}

// Host A (built in) accepts and never answers; host B (from the endpoint list) answers.
TEST_F(RequestsTest, OnlyGetsMoveOnAfterATimeOut) {
    // Has to outlive the threads below, which hold references to its elements.
    const auto all = endpoints();
    // Long enough for an answer on a machine loaded by parallel builds: the silent origin costs
    // each call exactly this, and the calls run at once.
    constexpr std::chrono::milliseconds kTimeOut{2000};
    // All clients share this file. They are all built in the first loop, before any call starts: a
    // GET that finds host B saves it as last_good, and a client built after that would try B first
    // and miss the silent origin.
    std::ofstream(resolver_file()) << R"({"cached":[")" << origin_of(kHostB) << R"("]})";

    // Each call gets backends and a client of its own: no call waits for another's server
    // threads, and none starts at an origin that another one found.
    struct Run {
        // The order of members matters when a run is destroyed. Members go in reverse order, so
        // the future goes first, and one made by std::async waits for its thread; only then do the
        // client and the backends go, which that thread was using.
        std::unique_ptr<test::TestBackend> silent;
        std::unique_ptr<test::TestBackend> good;
        std::optional<ApiClient> api;
        std::future<std::string> result;
    };
    // Given its full size at once and not resized later, since the threads keep references to the
    // clients inside it.
    std::vector<Run> runs(all.size());
    for (std::size_t i = 0; i < all.size(); ++i) {
        runs[i].silent = start_backend();
        runs[i].silent->on(all[i].method, all[i].path, test::Reply{.hang = true});
        runs[i].good = start_backend();
        runs[i].good->on(all[i].method, all[i].path, test::Reply{.body = "{}"});
        // The warm-up path gets a quick answer on both backends, including the one that hangs on
        // the endpoint itself.
        for (const auto& backend : {runs[i].silent.get(), runs[i].good.get()}) {
            backend->on("GET", "/warm", test::Reply{.body = "{}"});
        }
        ApiClientOptions o = options({test::connect_to(kHostA, runs[i].silent->port()),
                                      test::connect_to(kHostB, runs[i].good->port())});
        // The silent origin holds each call for this long. Run one after another, the calls would
        // add up to more than a minute.
        o.http.request_timeout = kTimeOut;
        auto api = build_api_client(brand(origin_of(kHostA), {chain_.intermediate.pin}),
                                    resolver_file(), o);
        ASSERT_TRUE(api);
        runs[i].api = *api;
    }
    for (std::size_t i = 0; i < all.size(); ++i) {
        const Endpoint& e = all[i];
        const ApiClient& api = *runs[i].api;
        // The launch policy is given explicitly, because the default one may put the work off
        // until get() and so run the calls one by one. Both references point outside the loop
        // body, to the list and to the vector.
        runs[i].result = std::async(std::launch::async, [&e, &api]() -> std::string {
            // Connections to both origins are made first, without hurry, so that the timed call
            // waits only for answers even on a loaded machine.
            for (const auto& host : {kHostA, kHostB}) {
                HttpRequest warm{.url = origin_of(host) + "/warm",
                                 .timeout = std::chrono::seconds(20)};
                // This text is neither "ok" nor "Network", so a failed warm-up fails the checks
                // below under its own name.
                if (!api.http->send(warm)) return "warm-up failed";
            }
            // The upload's own time-out is long; shorten it like the client's.
            if (e.path == "/support/upload") {
                // The call from the list would use the upload's default limit and not the
                // client's, so it is made here with the limit passed in.
                return outcome(api_support_upload(api, kToken, {{"a.log", "x"}}, kTimeOut));
            }
            return e.call(api);
        });
    }
    const auto count_reaching = [](const test::TestBackend& backend, std::size_t n) {
        // Polls until the count is reached or 20 seconds have passed, then returns whatever the
        // count is. A request that does not arrive thus fails the comparison and does not hang the
        // test.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (backend.request_count() < n && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return backend.request_count();
    };
    // Counted here and compared with the number of log lines at the end, so a new GET in the list
    // needs no change in this test.
    std::ptrdiff_t gets = 0;
    for (std::size_t i = 0; i < all.size(); ++i) {
        // Waits for the thread, so both the outcome and the good backend's count are final for
        // this run afterwards.
        const std::string got = runs[i].result.get();
        const bool get = all[i].method == "GET";
        gets += get ? 1 : 0;
        if (get) {
            EXPECT_TRUE(got.starts_with("ok")) << all[i].name << ": " << got;
        } else {
            // A POST ends at the silent origin. The count of 1 on the good backend, its warm-up,
            // shows that it was not sent there as well.
            EXPECT_EQ(got, "Network") << all[i].name;
        }
        // The silent origin may read the timed request only after the client gave up on it.
        EXPECT_EQ(count_reaching(*runs[i].silent, 2u), 2u) << all[i].name;
        // The warm-up, and the GET.
        EXPECT_EQ(runs[i].good->request_count(), get ? 2u : 1u) << all[i].name;
    }

    // Every GET told once that it answered from the second origin.
    const std::string log = app_log();
    const std::string line = "backend: using " + origin_of(kHostB);
    std::ptrdiff_t told = 0;
    // Counts the occurrences by searching again from one character after the last hit. Warm-ups
    // add none, as they bypass the failover walk, and neither do the POSTs, which do not get to
    // host B.
    for (auto at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++told;
    EXPECT_EQ(told, gets);
}

TEST(WgSessionReplies, AcquireReadsEveryOutcome) {
    using R = WgAcquireResult;
    struct Case {
        // Goes to the parser as a plain number, so no backend is needed.
        std::uint16_t status;
        std::string body;
        R expected;
    };
    // A 200 means that the slot was acquired, even if its id cannot be read; the id is then 0.
    // Only a JSON integer that fits 64 signed bits counts, so 12.0, 1e3, "12" in quotes and
    // 9223372036854775808, one above the largest value, all give 0. At 409 the code decides, case
    // included: WG_BUSY is Other. A negative freeInSec is kept as -3. The row with "PC (Windows)"
    // needs its own raw string delimiter, because the text contains the sequence that would end a
    // plain one.
    const Case cases[] = {
        {200, R"({"userServiceId":12})", R{R::Acquired{12}}},
        {200, R"({"userServiceId":-4})", R{R::Acquired{-4}}},
        {200, R"({"userServiceId":12.0})", R{R::Acquired{0}}},
        {200, R"({"userServiceId":1e3})", R{R::Acquired{0}}},
        {200, R"({"userServiceId":9223372036854775808})", R{R::Acquired{0}}},
        {200, R"({"userServiceId":"12"})", R{R::Acquired{0}}},
        {200, "not json", R{R::Acquired{0}}},
        {409, R"({"error":"no_active_wg"})", R{R::NoActiveWg{}}},
        {409, R"({"error":"WG_BUSY"})", R{R::Other{}}},
        {409, R"({"error":"wg_busy","holderLabel":null,"freeInSec":-3})",
         R{R::Busy{WgBusy{std::nullopt, false, -3}}}},
        {409,
         R"j({"error":"wg_busy","holderLabel":"PC (Windows)","holderStale":true,"freeInSec":40})j",
         R{R::Busy{WgBusy{"PC (Windows)", true, 40}}}},
        {409, R"({"error":"wg_busy","holderStale":"yes","freeInSec":1.5})",
         R{R::Busy{WgBusy{std::nullopt, false, 0}}}},
        {409, "", R{R::Other{}}},
        {500, R"({"error":"wg_busy"})", R{R::Other{}}},
    };
    for (const auto& c : cases) {
        // Status and body are printed on failure, as the rows have no names.
        EXPECT_EQ(parse_wg_acquire(c.status, c.body), c.expected) << c.status << " " << c.body;
    }
}

TEST(WgSessionReplies, BusyOnlyForTheBusyCode) {
    // Takes the body alone, so checking for status 409 is left to the caller. Fields that are
    // absent get their defaults: no label and not stale.
    EXPECT_EQ(parse_wg_busy(R"({"error":"wg_busy","freeInSec":5})"),
              (WgBusy{std::nullopt, false, 5}));
    EXPECT_EQ(parse_wg_busy(R"({"error":"other"})"), std::nullopt);
    // Valid JSON that is not an object gives an empty result, just like text that is not JSON at
    // all, so the caller can treat both as "not busy" without handling an error.
    EXPECT_EQ(parse_wg_busy("[1,2]"), std::nullopt);
    EXPECT_EQ(parse_wg_busy("<html>"), std::nullopt);
}

}  // namespace
}  // namespace velka::api
