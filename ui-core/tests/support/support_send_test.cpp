/*
 * Drives send_support_message against a local test backend and checks its answer, the requests
 * that arrive, the lines it logs and what is left in the session store. Logs are uploaded when
 * asked for, and the ticket answer decides whether the text goes to /support/messages or, without
 * a ticket, to /support/upsert. The table test runs its cases one after another on the same
 * backend, so reset() has to come before run(). The last two tests pin the exact message body and
 * the text that replaces a failed upload.
 */
#include "velka/core/support/support_send.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "velka/common/log_store.hpp"
#include "velka/platform/paths.hpp"
#include "velka/test_support/backend_world.hpp"
#include "velka/test_support/memory_session_store.hpp"

namespace velka::core {
namespace {

namespace json = common::json;
using api::StoredLogin;
using api::testing::BackendWorld;
using api::testing::kHostA;
using api::testing::origin_of;

const std::string kBase = "/api/v1/velka";

// A signed-in client: session token, stored login and device token.
struct MemoryStore : api::testing::MemorySessionStore<> {
    MemoryStore() {
        slot = "tok-1";
        login = StoredLogin{"u@example.com", "pw"};
        device_token = "tok-1";
    }
};

// A text left empty means that the log file does not exist, since write_log() skips it.
struct Logs {
    std::string app{};
    std::string service{};
    std::string singbox{};
};

struct Case {
    std::string_view what{};
    bool attach_logs = false;
    Logs logs{};
    std::vector<test::Reply> upload{};
    test::Reply ticket{};
    std::vector<test::Reply> send{};  // for whichever of messages and upsert is used
    // Used when a request gets 401 and the flow signs in anew; the cases without a 401 leave it at
    // its default.
    test::Reply auth{};
    // The answer: the count, or the failure text.
    std::string answer{};
    std::string sent_to{};  // "/support/messages" or "/support/upsert"; "" when nothing was sent
    std::vector<std::string> uploaded{};  // file names of the upload, in order; empty: no upload
    std::vector<std::string> log_lines{};
    std::vector<std::string> absent_log_lines{};
    bool signed_out = false;
};

test::Reply ok(std::string body) {
    return {.status = 200, .body = std::move(body)};
}
test::Reply status(int code) {
    return {.status = code, .body = ""};
}

const test::Reply kNoTicket = ok(R"({"ticket":null})");
const test::Reply kTicket = ok(R"({"ticket":{"internal_ticket_id":4}})");
const test::Reply kAuthOk = ok(R"({"deviceId":"d","token":"tok-2","expiresInSec":60})");

class SupportSendTest : public BackendWorld {
  protected:
    void SetUp() override {
        BackendWorld::SetUp();
        ::setenv("VELKA_SERVICE_DIR", (home_.path / "service").c_str(), 1);
        backend_ = start_backend();
        // The backend must be running by now, as its port is needed here. kBase is part of the
        // client's address, while the handlers in run() name the full path.
        api_ = client(origin_of(kHostA) + kBase, {test::connect_to(kHostA, backend_->port())});
    }

    // Starts a case afresh: no logs, and only the requests from now on count.
    void reset() {
        // Lines left from an earlier case could satisfy log_lines or break absent_log_lines, so
        // both folders go. This form of remove_all reports through ec and does not throw; a folder
        // that is not there is no error.
        std::error_code ec;
        std::filesystem::remove_all(platform::product_dir() / "logs", ec);
        std::filesystem::remove_all(platform::service_dir() / "logs", ec);
        // The backend keeps the requests of earlier cases too; this mark is where requests_to()
        // starts looking.
        first_request_ = backend_->request_count();
    }

    static void write_log(std::string_view name, const std::string& content) {
        if (content.empty()) return;
        const auto path = common::log_file_path(name);
        // The service's folder is the service's to make, as it does at its start.
        std::filesystem::create_directories(path.parent_path());
        // A stream does not create folders and would fail silently, hence the step before. Binary
        // mode keeps line ends as given, which the byte counts in the expected log lines rely on.
        // The stream closes at the end of the statement, so the text is in the file before the
        // send reads it.
        std::ofstream(path, std::ios::binary) << content;
    }

    std::expected<std::size_t, CommandError> run(const Case& c, MemoryStore& store) {
        write_log("app", c.logs.app);
        write_log("service", c.logs.service);
        write_log("singbox", c.logs.singbox);
        if (!c.upload.empty()) backend_->on_sequence("POST", kBase + "/support/upload", c.upload);
        backend_->on("GET", kBase + "/support/ticket", c.ticket);
        // Both paths get the same list of answers, as the ticket answer decides which one is used.
        backend_->on_sequence("POST", kBase + "/support/messages", c.send);
        backend_->on_sequence("POST", kBase + "/support/upsert", c.send);
        backend_->on("POST", kBase + "/desktop/auth", c.auth);
        return send_support_message(
            api_, store, "hi", c.attach_logs,
            {.device_model = "Linux 6.1", .upload_timeout = std::chrono::seconds(5)});
    }

    std::vector<test::RecordedRequest> requests_to(const std::string& path) const {
        std::vector<test::RecordedRequest> out;
        const auto all = backend_->requests();
        // Without a call of reset() the mark is 0 and every request counts, which the two tests
        // after the table rely on.
        for (std::size_t i = first_request_; i < all.size(); ++i) {
            if (all[i].path == kBase + path) out.push_back(all[i]);
        }
        return out;
    }

    std::unique_ptr<test::TestBackend> backend_;
    api::ApiClient api_;
    std::size_t first_request_ = 0;
};

// The text of the message that was sent last.
std::string sent_text(const std::vector<test::RecordedRequest>& sends) {
    if (sends.empty()) return {};
    // message points into body, so body has to live until the text is copied out. A body that does
    // not parse, a missing key or a value that is no string gives an empty text.
    auto body = json::parse_value(sends.back().body);
    const json::Value* message = body ? body->find("message") : nullptr;
    return message && message->as_string() ? *message->as_string() : std::string();
}

TEST_F(SupportSendTest, Flow) {
    const std::string three =
        R"({"files":[{"file_id":"1","url":"u1"},{"file_id":"2"},{"file_id":"3","file_size":7}]})";
    // The answer counts the attachments in the upload's reply, not the files sent: one file and an
    // empty files list give 0. A failing ticket question is treated like no ticket. A log of
    // whitespace alone is left out, and the bytes are those of the contents: "sing-box says hi\n"
    // is 17. A second 401 after a good sign-in keeps the session, whereas a refused sign-in ends
    // it. If that happens during the upload, no message request goes out and the answer is
    // not_authenticated.
    const Case cases[] = {
        {.what = "without logs",
         .attach_logs = false,
         .logs = {"app line\n", "svc\n", "sb\n"},
         .ticket = kNoTicket,
         .send = {ok("{}")},
         .answer = "0",
         .sent_to = "/support/upsert",
         .log_lines = {"support: sent ok (0 attachments)"},
         .absent_log_lines = {"support: uploading"}},
        {.what = "logs asked for but all empty",
         .attach_logs = true,
         .logs = {"", " \n\t\n", ""},
         .ticket = kTicket,
         .send = {status(204)},
         .answer = "0",
         .sent_to = "/support/messages",
         .log_lines = {"support: uploading 0 log files (0 bytes)",
                       "support: sent ok (0 attachments)"}},
        {.what = "only the sing-box log",
         .attach_logs = true,
         .logs = {"", "", "sing-box says hi\n"},
         .upload = {ok(R"({"files":[{"url":"u","file_size":10}]})")},
         .ticket = kTicket,
         .send = {ok("")},
         .answer = "1",
         .sent_to = "/support/messages",
         .uploaded = {"singbox.log"},
         .log_lines = {"support: uploading 1 log files (17 bytes)",
                       "support: upload ok, 1 attachments", "support: sent ok (1 attachments)"}},
        {.what = "three logs uploaded",
         .attach_logs = true,
         .logs = {"a\n", "b\n", "c\n"},
         .upload = {ok(three)},
         .ticket = kNoTicket,
         .send = {ok(R"({"ticket":{"internal_ticket_id":9}})")},
         .answer = "3",
         .sent_to = "/support/upsert",
         .uploaded = {"app.log", "service.log", "singbox.log"},
         .log_lines = {"support: uploading 3 log files (6 bytes)",
                       "support: upload ok, 3 attachments", "support: sent ok (3 attachments)"}},
        {.what = "upload reply without files",
         .attach_logs = true,
         .logs = {"a\n", "", ""},
         .upload = {ok(R"({"files":[]})")},
         .ticket = kTicket,
         .send = {ok("{}")},
         .answer = "0",
         .sent_to = "/support/messages",
         .uploaded = {"app.log"},
         .log_lines = {"support: upload ok, 0 attachments"},
         .absent_log_lines = {"FAILED"}},
        {.what = "upload fails, ticket question fails",
         .attach_logs = true,
         .logs = {"", "a\nb\n", "c"},
         .upload = {status(500)},
         .ticket = status(500),
         .send = {ok("{}")},
         .answer = "0",
         .sent_to = "/support/upsert",
         .uploaded = {"service.log", "singbox.log"},
         .log_lines = {"support: upload FAILED (Ошибка: ) — fallback to inline tail",
                       "support: sent ok (0 attachments)"}},
        {.what = "message refused twice",
         .attach_logs = false,
         .ticket = kTicket,
         .send = {status(401), status(401)},
         .auth = kAuthOk,
         .answer = "Неверный логин или пароль.",
         .sent_to = "/support/messages",
         .log_lines = {"support: send FAILED: Неверный логин или пароль."}},
        {.what = "message refused and the login too",
         .attach_logs = false,
         .ticket = kTicket,
         .send = {status(401)},
         .auth = status(401),
         .answer = "session_expired",
         .sent_to = "/support/messages",
         .log_lines = {"session expired (reauth failed)", "support: send FAILED: session_expired"},
         .signed_out = true},
        {.what = "upload refused and the login too",
         .attach_logs = true,
         .logs = {"", "svc\n", ""},
         .upload = {status(401)},
         .ticket = kTicket,
         .send = {ok("{}")},
         .auth = status(401),
         .answer = "not_authenticated",
         .uploaded = {"service.log"},
         .log_lines = {"session expired (reauth failed)",
                       "support: upload FAILED (session_expired) — fallback to inline tail",
                       "support: send FAILED: not_authenticated"},
         .signed_out = true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        reset();
        // A sign-out empties the store, so a shared one would leave the next case without a
        // session.
        MemoryStore store;
        auto result = run(c, store);
        // A coded failure by its code's name, any other by its text.
        const auto failure = [&result] {
            // Runs only when result holds no count, as error() may not be read otherwise.
            const CommandError& e = result.error();
            return e.code ? std::string(error_code_name(*e.code)) : e.message;
        };
        EXPECT_EQ(result ? std::to_string(*result) : failure(), c.answer);

        const auto uploads = requests_to("/support/upload");
        std::vector<std::string> uploaded;
        // With no upload the list stays empty, which matches a case that expects none. Only the
        // first request's files are read, so a repeated upload would not add names.
        if (!uploads.empty()) {
            for (const auto& f : uploads.front().files) uploaded.push_back(f.filename);
        }
        EXPECT_EQ(uploaded, c.uploaded);

        const auto messages = requests_to("/support/messages");
        const auto upserts = requests_to("/support/upsert");
        EXPECT_EQ(!messages.empty(), c.sent_to == "/support/messages");
        EXPECT_EQ(!upserts.empty(), c.sent_to == "/support/upsert");

        // The flow writes its progress to the app log, the same file that a case may fill
        // beforehand.
        const std::string log = common::read_log_tail("app", 1 << 20);
        for (const auto& line : c.log_lines) EXPECT_NE(log.find(line), std::string::npos) << line;
        for (const auto& line : c.absent_log_lines) EXPECT_EQ(log.find(line), std::string::npos);
        if (c.signed_out) {
            EXPECT_EQ(store.slot, std::nullopt);
            EXPECT_EQ(store.login, std::nullopt);
            EXPECT_EQ(store.device_token, std::nullopt);
        } else {
            // The token's value is left open, as a new sign-in may have replaced tok-1.
            EXPECT_TRUE(store.slot.has_value());
        }
    }
}

TEST_F(SupportSendTest, UploadedAttachmentsAndTextGoIntoTheMessage) {
    MemoryStore store;
    const Case c{.attach_logs = true,
                 .logs = {"", "", "\n  sing-box line  \n\n"},
                 .upload = {ok(R"({"files":[{"url":"u","file_size":10,"id":5}]})")},
                 .ticket = kTicket,
                 .send = {ok("{}")}};
    ASSERT_EQ(run(c, store), 1u);
    // The tail goes up untrimmed.
    EXPECT_EQ(requests_to("/support/upload").at(0).files.at(0).content, "\n  sing-box line  \n\n");
    // Of the uploaded file only file_size and url are passed on; the id of 5 is dropped. The model
    // comes from the options in run().
    EXPECT_EQ(requests_to("/support/messages").at(0).body,
              R"({"appVersion":"0.2.32","attachments":[{"file_size":10,"url":"u"}],)"
              R"("deviceModel":"Linux 6.1","message":"hi","platform":"windows"})");
}

TEST_F(SupportSendTest, FailedUploadPutsTrimmedTailsIntoTheText) {
    MemoryStore store;
    // The app log does not exist at first, so the upload covers two files of 4 + 1 bytes. The flow
    // then writes its own lines to that log and reads it for the text, which is why an app section
    // appears.
    const Case c{.attach_logs = true,
                 .logs = {"", "a\nb\n", "c"},
                 .upload = {status(502)},
                 .ticket = kNoTicket,
                 .send = {ok("{}")}};
    ASSERT_EQ(run(c, store), 0u);
    const std::string text = sent_text(requests_to("/support/upsert"));
    const std::string head =
        "hi\n\n[Логи вложением не загрузились — отправляю текстом, по разделам]"
        "\n\n──────── ПРИЛОЖЕНИЕ (app.log) ────────\n";
    // The failure line is the last of the app section, directly before its closing mark. Tails are
    // trimmed here, unlike in the upload: "a\nb\n" loses its last line break, and the one before
    // the mark belongs to the frame.
    const std::string tail =
        "support: upload FAILED (Ошибка: ) — fallback to inline tail"
        "\n──────── конец ПРИЛОЖЕНИЕ (app.log) ────────"
        "\n\n──────── СЛУЖБА (service.log) ────────\na\nb\n──────── конец СЛУЖБА (service.log) "
        "────────"
        "\n\n──────── SING-BOX (singbox.log) ────────\nc\n──────── конец SING-BOX (singbox.log) "
        "────────";
    // Only the two ends are compared whole; between them stand app log lines whose full form is
    // not fixed here.
    EXPECT_TRUE(text.starts_with(head)) << text;
    EXPECT_TRUE(text.ends_with(tail)) << text;
    // The app section holds the flow's own lines, read after they were written.
    EXPECT_NE(text.find("support: uploading 2 log files (5 bytes)"), std::string::npos);
}

}  // namespace
}  // namespace velka::core
