/*
 * Checks how the backend's JSON records are decoded and written back. A table row sends a body
 * through a Pipeline, which decodes it into a record and encodes the record, or a part of it,
 * again; defaults for absent keys thus become visible in the output. A decode failure becomes a
 * line that starts with "ERR ", so successes and failures share one expected column. The last test
 * goes the other way and encodes request records built by hand.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <string_view>

#include "velka/api/records/nodes.hpp"
#include "velka/api/records/payments.hpp"
#include "velka/api/records/support.hpp"

namespace velka::api {
namespace {

// Turns a body into the record re-encoded (or a part of it), or into "ERR " and the decode message
// without its position.
using Pipeline = std::function<std::string(std::string_view)>;

std::string without_position(const std::string& message) {
    const auto at = message.rfind(" at line ");
    return at == std::string::npos ? message : message.substr(0, at);
}

template <class R, class F>
Pipeline via(F to_front) {
    // to_front is captured by value because the pipelines are stored in constants that outlive
    // this call. The record is moved into it only after the error branch has returned.
    return [to_front](std::string_view body) -> std::string {
        auto record = json::decode<R>(body);
        if (!record) return "ERR " + without_position(record.error().message);
        return json::encode(to_front(std::move(*record)));
    };
}

template <class R>
Pipeline itself() {
    // The identity step: the whole record is encoded again, so a body that is already complete
    // should come back as it was.
    return via<R>([](R r) { return r; });
}

const auto autopay = via<AutopayListResponse>([](AutopayListResponse r) { return r.items; });
// Gives a bare number, not JSON. An absent "deleted" reads as 0, and "ok" has no influence on the
// output.
const auto autopay_cancel = [](std::string_view body) -> std::string {
    auto r = json::decode<AutopayCancelResponse>(body);
    return r ? std::to_string(r->deleted) : "ERR " + without_position(r.error().message);
};
const auto targets = itself<PingTargetsResponse>();
// Encodes what message_attachments makes of the uploaded files, which is the form a support
// message carries, and not the upload reply itself.
const auto attachments = [](std::string_view body) -> std::string {
    auto r = json::decode<SupportUploadResp>(body);
    if (!r) return "ERR " + without_position(r.error().message);
    return json::encode(message_attachments(r->files));
};

// The views point into string literals, so the rows need no storage of their own.
struct Case {
    std::string_view what;
    Pipeline pipeline;
    std::string_view body;
    // The exact output, or "ERR " and the start of the decode message.
    std::string_view expected;
};

void check(const Case& c) {
    const std::string got = c.pipeline(c.body);
    // Error rows give only the start of the message: "ERR invalid type: null" also accepts a
    // longer text that goes on to name the expected type. Other rows must match exactly.
    if (c.expected.starts_with("ERR ")) {
        EXPECT_TRUE(got.starts_with(c.expected)) << c.what << "\n  got: " << got;
    } else {
        EXPECT_EQ(got, c.expected) << c.what;
    }
}

TEST(BackendRecords, Autopay) {
    // An absent key and a null are different things here: {} gives an empty list and active =
    // true, while a null for "items" or "active" is a decode error.
    const Case cases[] = {
        {"absent active is true", autopay, R"({"items":[{}]})",
         R"([{"paysystem":"","name":"","active":true}])"},
        {"active false kept", autopay, R"({"items":[{"active":false,"paysystem":"sbp"}]})",
         R"([{"paysystem":"sbp","name":"","active":false}])"},
        {"no autopay items", autopay, "{}", "[]"},
        {"null autopay items", autopay, R"({"items":null})", "ERR invalid type: null"},
        {"null autopay field", autopay, R"({"items":[{"active":null}]})", "ERR invalid type: null"},
        {"cancel without deleted", autopay_cancel, "{}", "0"},
        {"cancel count", autopay_cancel, R"({"ok":true,"deleted":2})", "2"},
    };
    for (const Case& c : cases) check(c);
}

TEST(BackendRecords, PingTargets) {
    // A port has to fit 16 unsigned bits. 0 and 65535 pass, while 70000 and -1 are refused and not
    // wrapped; a wrap would turn 70000 into 4464. A quoted number is not converted either.
    const Case cases[] = {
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

TEST(BackendRecords, SupportAttachments) {
    // Attachment keys come out in alphabetical order and unset ones are left out, so an empty file
    // gives {} and not a row of nulls. The foreign "id" is dropped without an error.
    const Case cases[] = {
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

// Values that no decoder produces but an encoder may still meet.
TEST(BackendRecords, RequestBodiesWriteEveryKeyAndNeverInvalidJson) {
    // JSON has no NaN, so the encoder writes null for it. A whole amount keeps its decimal point,
    // 500 becoming 500.0, and an empty e-mail is still written as a key.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const std::pair<std::string, std::string_view> cases[] = {
        {json::encode(PaymentCreateRequest{12, "", "sbp"}),
         R"({"serviceId":12,"email":"","paySystem":"sbp"})"},
        {json::encode(TopupRequest{500}), R"({"amount":500.0})"},
        {json::encode(TopupRequest{99.99}), R"({"amount":99.99})"},
        {json::encode(TopupRequest{nan}), R"({"amount":null})"},
    };
    for (const auto& [got, expected] : cases) EXPECT_EQ(got, expected);
}

}  // namespace
}  // namespace velka::api
