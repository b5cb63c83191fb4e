// The support area's page forms of the backend's records: the notifications, the mobile app's
// version record, the feedback thread and the support chat.

#include "velka/core/support/support_replies.hpp"

#include <gtest/gtest.h>

#include <string>

#include "record_cases.hpp"

namespace velka::core {
namespace {

namespace json = common::json;
using testing::check;
using testing::RecordCase;
using testing::via;
using testing::without_position;

using api::FeedbackMineResp;
using api::NotificationsResp;
using api::SupportMessagesResp;
using api::SupportTicketResp;
using api::VersionResponse;

// Each of these turns the backend's JSON text into the page's JSON text, or into ERR and the
// decoder's message, so one string comparison covers decoding, conversion and encoding.
const auto notifications = via<NotificationsResp>(to_notifications_reply);
const auto version = via<VersionResponse>(to_update_info);
const auto feedback = via<FeedbackMineResp>(to_feedback_mine_reply);
const auto messages = via<SupportMessagesResp>(to_support_message_rows);
// The ticket has a third outcome beside a form and an error: the converter may hand back nothing,
// which becomes the bare text null. A body of {} takes that way, whereas {"ticket":{}} fails in
// decoding and never reaches the converter.
const auto ticket = [](std::string_view body) -> std::string {
    auto r = json::decode<SupportTicketResp>(body);
    if (!r) return "ERR " + without_position(r.error().message);
    // The decoded record is moved into the converter, so r must not be read after this line.
    auto reply = to_support_ticket_reply(std::move(*r));
    return reply ? json::encode(*reply) : "null";
};

TEST(SupportReplies, NotificationsAndVersion) {
    // A key left out and a key set to null are different things. Without lastId the page gets 0,
    // but a null lastId fails the reply, and so do a null list and a null required flag. The
    // version text is more lenient: null becomes an empty string. An id must be written as an
    // integer, so 7.0 fails though its value is whole.
    const RecordCase cases[] = {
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
    for (const RecordCase& c : cases) check(c);
}

TEST(SupportReplies, FeedbackAndSupport) {
    // A key in the wrong style is ignored, not refused: created_at in a feedback item and
    // createdAt in a message both end as an empty string. Fields the page does not get can still
    // fail the reply. The message id is dropped from the row, yet 9223372036854775808, one above
    // the largest i64, is an error. A rating of -3 passes unchanged, but 4.5 fails as it is no
    // integer.
    const RecordCase cases[] = {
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
    };
    for (const RecordCase& c : cases) check(c);
}

// Every key of every front-end form with a value in it, so that each key name and each value is
// pinned byte for byte (the cases above mostly see the nulls and defaults).
TEST(SupportReplies, FormsWithEveryValueGiven) {
    // The external_ticket_id goes in and must not come out. The internal one is needed for
    // decoding but is dropped as well.
    const RecordCase cases[] = {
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
    for (const RecordCase& c : cases) check(c);
}

// Values that no decoder produces but an encoder may still meet.
TEST(SupportReplies, EncodersNeverWriteInvalidJson) {
    // The inner braces fill the message record inside the row; its 7 and "name" must not be
    // written. The byte 0xFF cannot occur in UTF-8, so the encoder puts U+FFFD in its place, the
    // bytes EF BF BD, while the newline and the quote are escaped.
    EXPECT_EQ(json::encode(SupportMessageRow{{7, "user", "a\nb\"\xff", "name", "t"}}),
              "{\"role\":\"user\",\"message\":\"a\\nb\\\"\xEF\xBF\xBD\",\"created_at\":\"t\"}");
}

}  // namespace
}  // namespace velka::core
