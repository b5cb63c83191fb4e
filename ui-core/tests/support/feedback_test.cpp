// Problem reports: sent at once with a login, queued without one, flushed after the next sign-in.

#include "velka/core/support/feedback.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "backend_app.hpp"
#include "support_calls.hpp"
#include "velka/common/json.hpp"
#include "velka/core/account/credentials.hpp"
#include "velka/core/support/pending_feedback.hpp"
#include "velka/platform/atomic_file.hpp"

namespace velka::core {
namespace {

namespace fs = std::filesystem;
using testing::kBasePath;
using testing::log_lines;
using testing::run_command;

const std::string kFeedback = kBasePath + "/feedback";
// The date inside must equal the stamp that report() stores: a flushed entry is expected to arrive
// as this line, then the message, so "first" goes out as the prefix followed by "first".
const std::string kPrefix = "[отложенный отчёт от 2024-01-31 18:05, отправлен после входа]\n";

// The stamp is fixed so that whole entries can be compared with == and so that kPrefix fits each
// of them; changing one without the other breaks the flush tests.
PendingFeedback report(std::string message, std::optional<std::string> logs = std::nullopt) {
    return {std::move(message), std::move(logs), "2024-01-31 18:05"};
}

// The request body as the backend receives it. The log key is recentLogs here but recent_logs in
// the queue file, and being optional it reads as nullopt when the body leaves it out.
struct SentReport {
    std::string message;
    std::optional<std::string> recent_logs;
    static constexpr std::string_view json_name = "SentReport";
    static constexpr auto json_fields =
        std::make_tuple(common::json::field("message", &SentReport::message),
                        common::json::field("recentLogs", &SentReport::recent_logs));
};

// Uses EXPECT because a function that returns a value cannot hold an ASSERT. A body that does not
// decode marks the test as failed and yields an empty report, so the caller can go on.
SentReport decode_report(const std::string& body) {
    auto r = common::json::decode<SentReport>(body);
    EXPECT_TRUE(r.has_value()) << body;
    return r.value_or(SentReport{});
}

// Checks the shape only, such as "2024-01-31 18:05": 16 characters, dashes at 4 and 7, a space at
// 10, a colon at 13, digits elsewhere. Ranges are not checked, so month 99 would pass.
bool minute_stamp(std::string_view s) {
    if (s.size() != 16) return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        const bool ok = i == 4 || i == 7 ? c == '-'
                        : i == 10        ? c == ' '
                        : i == 13        ? c == ':'
                                         : c >= '0' && c <= '9';
        if (!ok) return false;
    }
    return true;
}

// Each test gets a new app with an empty token slot unless it calls sign_in(). store_login() saves
// credentials without filling the slot, which is the state that leads to a silent sign-in.
class FeedbackTest : public testing::BackendAppTest {
  protected:
    void SetUp() override {
        BackendAppTest::SetUp();
        app_ = make_app();
    }

    AppState& state() { return *app_->state; }
    void sign_in(const std::string& token = "T") { state().session_token_slot.set(token); }
    void store_login() { ASSERT_TRUE(save_credentials(*app_->credentials, "u@x", "pw")); }

    // Keeps the order in which the requests were recorded, which the flush tests rely on, and
    // leaves out requests to other paths.
    std::vector<SentReport> sent_reports() const {
        std::vector<SentReport> out;
        for (const auto& r : builtin_->requests())
            if (r.path == kFeedback) out.push_back(decode_report(r.body));
        return out;
    }
    std::string file_text() const {
        return platform::read_file(pending_feedback_path(), 1 << 24).value_or("<none>");
    }
    // The message is pasted into the JSON unescaped, so callers must pass text without quotes,
    // backslashes or line breaks. The doubled braces are fmt's escape for single ones.
    CommandResult send(std::string_view message, bool logs) {
        return run_command(*app_, "send_feedback",
                           fmt::format(R"({{"message":"{}","attachLogs":{}}})", message, logs));
    }
    CommandResult flush() { return run_command(*app_, "flush_pending_feedback"); }

    std::unique_ptr<testing::TestApp> app_;
};

// Eleven reports, r0 to r10, go into a queue that holds ten: the oldest, r0, is dropped, so index
// i holds r(i+1), from r1 at 0 to r10 at 9.
TEST_F(FeedbackTest, WithoutLoginTheNewestTenAreQueued) {
    for (int i = 0; i < 11; ++i) {
        EXPECT_EQ(send(fmt::format("r{}", i), false), "\"queued\"");
    }
    const auto queue = read_pending_feedback();
    // Has to stop the test on a wrong size, because the loop below indexes ten entries.
    ASSERT_EQ(queue.size(), 10u);
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(queue[i].message, fmt::format("r{}", i + 1));
        EXPECT_EQ(queue[i].recent_logs, std::nullopt);
        EXPECT_TRUE(minute_stamp(queue[i].created_at)) << queue[i].created_at;
    }
    // Pins the on-disk form: compact, keys in this order, and an explicit null for missing logs. A
    // changed key name would make queues already on disk unreadable.
    EXPECT_TRUE(file_text().starts_with(R"([{"message":"r1","recent_logs":null,"created_at":")"));
    // Reports may carry logs, so the file is readable and writable by its owner alone. The mask
    // limits the comparison to the permission bits.
    EXPECT_EQ(fs::status(pending_feedback_path()).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    // Eleven lines for ten kept entries: each call logs that it queued, including the one whose
    // report was later pushed out.
    EXPECT_EQ(log_lines(app_log(), "feedback:"),
              std::vector<std::string>(11, "feedback: queued (not authenticated)"));
    EXPECT_EQ(builtin_->request_count(), 0u);
}

TEST_F(FeedbackTest, LogsAreTheThreeSectionsOrNone) {
    EXPECT_EQ(send("queued with logs", true), "\"queued\"");
    const auto queued = read_pending_feedback();
    ASSERT_EQ(queued.size(), 1u);
    ASSERT_TRUE(queued[0].recent_logs.has_value());
    for (const char* name : {"app", "service", "singbox"}) {
        EXPECT_NE(queued[0].recent_logs->find(fmt::format("\n===== {}.log =====\n", name)),
                  std::string::npos)
            << name;
    }

    sign_in();
    // From here on a token is present, so the same command posts at once. The report queued above
    // stays in the file and is counted again at the end.
    builtin_->on("POST", kFeedback, test::Reply{.body = "{}"});
    EXPECT_EQ(send("plain", false), "\"sent\"");
    EXPECT_EQ(send("with logs", true), "\"sent\"");
    const auto sent = sent_reports();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].message, "plain");
    EXPECT_EQ(sent[0].recent_logs, std::nullopt);
    ASSERT_TRUE(sent[1].recent_logs.has_value());
    EXPECT_NE(sent[1].recent_logs->find("\n===== singbox.log =====\n"), std::string::npos);
    // The longer tag skips the "feedback: queued" line of the first call. A report without logs is
    // logged as 0 bytes, one with logs by the size of the text that was sent.
    const auto lines = log_lines(app_log(), "feedback: send");
    EXPECT_EQ(lines, (std::vector<std::string>{"feedback: send (logs 0 bytes)",
                                               fmt::format("feedback: send (logs {} bytes)",
                                                           sent[1].recent_logs->size())}));
    EXPECT_EQ(read_pending_feedback().size(), 1u);  // sending never queues
}

// A stored login whose silent sign-in cannot reach the backend: the user hears why, nothing waits.
TEST_F(FeedbackTest, StoredLoginWithoutNetworkAnswersAndDoesNotQueue) {
    store_login();
    // Destroying both backends after the app exists leaves it with origins that no longer answer,
    // so the sign-in fails on the connection and not on the password.
    builtin_.reset();
    other_.reset();
    EXPECT_EQ(send("m", false),
              std::unexpected(std::string("Нет связи с сервером. Проверьте интернет.")));
    EXPECT_FALSE(fs::exists(pending_feedback_path()));
}

// A full disk: the report was not stored, so the answer must not say it was.
TEST_F(FeedbackTest, QueueThatCannotBeWrittenIsAnError) {
    write_pending_feedback({report("old")});
    const std::string before = file_text();
    struct rlimit saved {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    // Going over the size limit raises SIGXFSZ, whose default action ends the process. Ignored,
    // the write fails with an error instead, which is what the test needs.
    auto* const old_handler = ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit tiny = saved;
    // Sixteen bytes is too little for any non-empty queue: [{"message":"old" alone takes 17. Only
    // the soft limit is lowered, so the saved value can be put back without privileges.
    tiny.rlim_cur = 16;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tiny), 0);
    // The answer is only stored here. The limit holds for the whole process, so it and the signal
    // handler are restored before the first ASSERT, which could otherwise leave the function with
    // both still changed.
    const auto reply = send("m", false);
    ::setrlimit(RLIMIT_FSIZE, &saved);
    ::signal(SIGXFSZ, old_handler);
    ASSERT_FALSE(reply.has_value());
    EXPECT_TRUE(reply.error().message.starts_with("не удалось сохранить отчёт: ")) << reply.error();
    EXPECT_EQ(file_text(), before);
}

TEST_F(FeedbackTest, FlushSendsInOrderAndKeepsWhatFailed) {
    write_pending_feedback({report("first", "L1"), report("second"), report("third")});
    sign_in();
    bool refuse_second = true;
    std::mutex m;
    // The handler and the test body share refuse_second, so both take the mutex. The comparison
    // includes kPrefix because that is how a queued message looks on the wire.
    builtin_->on("POST", kFeedback, [&](const test::RecordedRequest& r) {
        std::lock_guard lock(m);
        if (refuse_second && decode_report(r.body).message == kPrefix + "second") {
            return test::Reply{.status = 500, .body = R"({"error":"boom"})"};
        }
        return test::Reply{.body = "{}"};
    });

    // The answer counts delivered reports, not attempts: three requests go out and the 500 for the
    // second does not keep the third from being sent.
    EXPECT_EQ(flush(), "2");
    const auto sent = sent_reports();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0].message, kPrefix + "first");
    EXPECT_EQ(sent[0].recent_logs, "L1");
    EXPECT_EQ(sent[1].message, kPrefix + "second");
    EXPECT_EQ(sent[2].message, kPrefix + "third");
    EXPECT_EQ(sent[2].recent_logs, std::nullopt);
    // The kept entry is stored without the prefix, which is added only on sending. Saving the sent
    // text instead would put the prefix there twice at the next flush.
    EXPECT_EQ(read_pending_feedback(), std::vector{report("second")});
    EXPECT_EQ(log_lines(app_log(), "feedback:"),
              (std::vector<std::string>{"feedback: flush failed: Ошибка: boom",
                                        "feedback: flushed 2 queued report(s)"}));

    // The kept report goes out with the prefix once, and the empty queue leaves no file.
    {
        std::lock_guard lock(m);
        refuse_second = false;
    }
    EXPECT_EQ(flush(), "1");
    EXPECT_EQ(sent_reports().back().message, kPrefix + "second");
    EXPECT_FALSE(fs::exists(pending_feedback_path()));
}

TEST_F(FeedbackTest, FlushWithNothingOrNobody) {
    // An empty queue is answered before the login is looked at, so nobody being signed in leaves
    // no line in the log.
    EXPECT_EQ(flush(), "0");
    EXPECT_TRUE(log_lines(app_log(), "feedback:").empty());

    // Bytes this client would not write itself: the file must stay exactly as it is.
    const std::string odd =
        "[ {\"message\":\"a\",\"recent_logs\":null,\"created_at\":\"2024-01-31 18:05\"},\n"
        "  {\"message\":\"b\",\"recent_logs\":\"L\",\"created_at\":\"2024-01-31 18:06\"} ]\n";
    // The spaces and line breaks decode well but are not what the writer produces, so comparing
    // bytes reveals even a rewrite that keeps the same entries.
    ASSERT_TRUE(platform::write_file_atomic(pending_feedback_path(), odd));
    EXPECT_EQ(flush(), "0");
    EXPECT_EQ(file_text(), odd);
    // One line for each of the two reports: each fails for want of a login, before a request is
    // made.
    EXPECT_EQ(log_lines(app_log(), "feedback:"),
              std::vector<std::string>(2, "feedback: flush failed: not_authenticated"));
    EXPECT_EQ(builtin_->request_count(), 0u);
}

// A sign-out while a flush sends: the report written meanwhile survives the flush's clean-up.
TEST_F(FeedbackTest, ReportQueuedDuringAFlushStays) {
    write_pending_feedback({report("waiting")});
    sign_in();
    std::mutex m;
    std::condition_variable cv;
    bool arrived = false, release = false;
    // Holds the reply back until the test sets release, which keeps the flush in the middle of its
    // first request while the queue changes underneath it.
    builtin_->on("POST", kFeedback, [&](const test::RecordedRequest&) {
        std::unique_lock lock(m);
        arrived = true;
        cv.notify_all();
        cv.wait(lock, [&] { return release; });
        return test::Reply{.body = "{}"};
    });
    std::size_t flushed = 0;
    // Calls the function directly on its own thread, since run_command would run the flush on the
    // test's thread, which has to stay free to queue the second report.
    std::thread flusher([&] { flushed = flush_pending_feedback(state()); });
    bool sending = false;
    {
        std::unique_lock lock(m);
        // The time limit turns a request that never comes into a failed check instead of a test
        // that hangs.
        sending = cv.wait_for(lock, std::chrono::seconds(30), [&] { return arrived; });
    }
    // Must not be an ASSERT: returning here would destroy a thread that is still joinable, which
    // ends the process, and would leave the handler waiting.
    EXPECT_TRUE(sending);
    // With the token gone and no login stored, the next send takes the queue path while the first
    // report is still on its way.
    state().session_token_slot.set(std::nullopt);
    EXPECT_EQ(send("meanwhile", false), "\"queued\"");
    {
        std::lock_guard lock(m);
        release = true;
    }
    cv.notify_all();
    flusher.join();
    EXPECT_EQ(flushed, 1u);
    // The flush may remove only what it delivered. Writing back the list it read at its start, or
    // deleting the file, would lose "meanwhile".
    const auto queue = read_pending_feedback();
    ASSERT_EQ(queue.size(), 1u);
    EXPECT_EQ(queue[0].message, "meanwhile");
}

TEST_F(FeedbackTest, TwoFlushesAtOnceSendEachReportOnce) {
    write_pending_feedback({report("a"), report("b"), report("c")});
    sign_in();
    std::mutex m;
    std::map<std::string, int> seen;
    builtin_->on("POST", kFeedback, [&](const test::RecordedRequest& r) {
        std::lock_guard lock(m);
        ++seen[decode_report(r.body).message];
        return test::Reply{.body = "{}"};
    });
    std::size_t counts[2] = {};
    std::thread one([&] { counts[0] = flush_pending_feedback(state()); });
    std::thread two([&] { counts[1] = flush_pending_feedback(state()); });
    one.join();
    two.join();
    // How the three reports are split between the threads is open, 3 and 0 or 1 and 2, so only the
    // sum is fixed. The map checks that none was posted twice.
    EXPECT_EQ(counts[0] + counts[1], 3u);
    EXPECT_EQ(seen, (std::map<std::string, int>{
                        {kPrefix + "a", 1}, {kPrefix + "b", 1}, {kPrefix + "c", 1}}));
    EXPECT_FALSE(fs::exists(pending_feedback_path()));
}

}  // namespace
}  // namespace velka::core
