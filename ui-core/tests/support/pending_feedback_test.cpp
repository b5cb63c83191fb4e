/*
 * Checks the file that holds unsent reports, through reading, writing and updating it, and the
 * text that joins the log tails. Most tests plant or inspect the file with plain streams, so the
 * code under test is compared with bytes it did not handle itself. Content that cannot be decoded
 * reads as an empty queue, but a write moves it aside under another name before the new queue
 * takes its place. Updates from several threads must all survive, and a failed write must leave
 * the former queue as it was.
 */
#include "velka/core/support/pending_feedback.hpp"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "temp_dir.hpp"
#include "velka/common/log_store.hpp"

using namespace velka::core;
namespace fs = std::filesystem;

namespace {

struct QueueFixture : ::testing::Test {
    velka::core::testing::TempProductDir dir;
    fs::path file() const { return pending_feedback_path(); }
    void put(std::string_view content) { std::ofstream(file(), std::ios::trunc) << content; }
    // A missing file also gives an empty string here, so tests that care about absence ask
    // fs::exists instead.
    std::string content() const {
        std::ifstream in(file());
        return {std::istreambuf_iterator<char>(in), {}};
    }
    // Finds the copies of undecodable queues, which lie beside the queue under its name plus
    // ".bad-" and a varying ending. The folder must exist, or the iterator throws.
    std::vector<fs::path> set_aside() const {
        std::vector<fs::path> out;
        for (auto& e : fs::directory_iterator(file().parent_path()))
            if (e.path().filename().string().starts_with("pending_feedback.json.bad-"))
                out.push_back(e.path());
        return out;
    }
};

PendingFeedback report(std::string message, std::optional<std::string> logs = std::nullopt) {
    return {std::move(message), std::move(logs), "2024-01-31 18:05"};
}

}  // namespace

TEST_F(QueueFixture, FileLiesBesideTheLogFolder) {
    EXPECT_EQ(file(), dir.product() / "pending_feedback.json");
    EXPECT_TRUE(fs::is_directory(dir.product() / "logs"));
}

// Key order, unknown keys and a missing recent_logs are accepted. A missing created_at, an object
// in place of the array or one entry of the wrong type empties the whole result: the good first
// entry of the sixth case is not returned either.
TEST_F(QueueFixture, ReadsWhatDecodesAndNothingElse) {
    struct {
        const char* content;
        std::vector<PendingFeedback> expected;
    } cases[] = {
        {R"([{"message":"m","created_at":"2024-01-31 18:05"}])", {report("m")}},
        {"[ {\"created_at\":\"2024-01-31 "
         "18:05\",\"recent_logs\":\"L\",\"x\":[1],\"message\":\"m\"} ]\n",
         {report("m", "L")}},
        {"[]", {}},
        {R"([{"message":"m"}])", {}},
        {R"({"message":"m","created_at":"c"})", {}},
        {R"([{"message":"m","created_at":"c"},{"message":1,"created_at":"c"}])", {}},
        {"", {}},
    };
    for (auto& c : cases) {
        put(c.content);
        EXPECT_EQ(read_pending_feedback(), c.expected) << c.content;
        EXPECT_EQ(content(), c.content);  // reading never changes the file
    }
    fs::remove(file());
    EXPECT_TRUE(read_pending_feedback().empty());
}

TEST_F(QueueFixture, WritesCompactArraysAndRemovesTheFileWhenEmpty) {
    // Writing an empty queue where no file exists must neither fail nor create one.
    write_pending_feedback({});
    EXPECT_FALSE(fs::exists(file()));
    write_pending_feedback({report("m")});
    EXPECT_EQ(content(), R"([{"message":"m","recent_logs":null,"created_at":"2024-01-31 18:05"}])");
    EXPECT_EQ(fs::status(file()).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    // The line break and the quotes show that messages are escaped on writing and restored on
    // reading.
    write_pending_feedback({report("a\n\"b\"", "logs"), report("c")});
    EXPECT_EQ(read_pending_feedback(), (std::vector{report("a\n\"b\"", "logs"), report("c")}));
    write_pending_feedback({});
    EXPECT_FALSE(fs::exists(file()));
    // Decodable files were replaced and removed above, and none of that may leave a copy behind;
    // only undecodable content is kept.
    EXPECT_TRUE(set_aside().empty());
}

TEST_F(QueueFixture, UndecodableQueueIsMovedAsideNotOverwritten) {
    // The number in recent_logs makes the entire array undecodable, although the message itself
    // could still be read by a person.
    const std::string broken = R"([{"message":"important","created_at":"c","recent_logs":7}])";
    // Both ways of changing the file must keep the broken bytes: the plain write, here even with
    // an empty queue that leaves no file, and the update, which starts from an empty list and ends
    // with just "new".
    for (bool via_update : {false, true}) {
        put(broken);
        if (via_update) {
            update_pending_feedback([](auto& q) { q.push_back(report("new")); });
            EXPECT_EQ(read_pending_feedback(), std::vector{report("new")});
        } else {
            write_pending_feedback({});
            EXPECT_FALSE(fs::exists(file()));
        }
        auto aside = set_aside();
        ASSERT_EQ(aside.size(), 1u);
        std::ifstream in(aside[0]);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), broken);
        // Clears the copy so that the second round again finds exactly one.
        fs::remove(aside[0]);
    }
}

// Each update reads, changes and writes the queue. If two could overlap, one would overwrite the
// other's entry and fewer than 4 x 10 = 40 would remain. The limit of ten seen with send_feedback
// does not apply to this function.
TEST_F(QueueFixture, ConcurrentUpdatesKeepEveryReport) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < 10; ++i)
                update_pending_feedback(
                    [&](auto& q) { q.push_back(report(std::to_string(t * 100 + i))); });
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(read_pending_feedback().size(), 40u);
}

TEST_F(QueueFixture, LogBundleJoinsTrimmedTailsInFixedOrder) {
    // The service's logs of this test, not the machine's (a service may have run here).
    ::setenv("VELKA_SERVICE_DIR", (dir.path / "service").c_str(), 1);
    // The same placeholder stands for a log that is missing and for one that holds only blanks, so
    // each section has some text.
    const std::string empty_line = "(файл пуст или отсутствует — туннель не запускался)";
    EXPECT_EQ(support_log_bundle(), "\n===== app.log =====\n" + empty_line +
                                        "\n\n===== service.log =====\n" + empty_line +
                                        "\n\n===== singbox.log =====\n" + empty_line + "\n");

    auto write_raw = [](std::string_view log, const std::string& text) {
        const auto path = velka::common::log_file_path(log);
        std::filesystem::create_directories(path.parent_path());  // the service makes its own
        std::ofstream(path, std::ios::trunc) << text;
    };
    write_raw("app", "\n\n  \n");  // blank lines only count as empty
    // The non-breaking space is trimmed along with the ordinary one.
    write_raw("service", " \u00a0service line\n");
    // 40004 bytes in all, more than the tail that is kept. The last 36000 are 35996 x's and
    // "END\n"; the cut comes before the trimming, which then takes the line break, and the bundle
    // adds its own.
    write_raw("singbox", std::string(40000, 'x') + "END\n");
    const std::string bundle = support_log_bundle();
    EXPECT_TRUE(bundle.starts_with("\n===== app.log =====\n" + empty_line +
                                   "\n\n===== service.log "
                                   "=====\nservice line\n\n===== singbox.log =====\n"))
        << bundle.substr(0, 300);
    // 18 is the length of the text searched for, so the rest starts right after the heading.
    const auto sing = bundle.substr(bundle.find("singbox.log =====\n") + 18);
    EXPECT_EQ(sing, std::string(35996, 'x') + "END\n");
    ::unsetenv("VELKA_SERVICE_DIR");
}

// A report queued on a full disk is not lost without a word: the update answers the system's
// error and the file keeps the reports it held. The disk is a 64 KiB file system of its own,
// mounted over the product folder in a mount namespace of one thread, so nothing else sees it.
TEST_F(QueueFixture, FullDiskReportsTheErrorAndKeepsTheQueue) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";
    fs::create_directories(dir.product());
    std::string failure;
    // unshare changes the calling thread only, so the mount is made on a thread of its own and the
    // namespace goes away when that thread ends. Making "/" private first keeps the mount from
    // spreading to other namespaces.
    std::thread([&] {
        if (::unshare(CLONE_NEWNS) != 0 ||
            ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tmpfs", dir.product().c_str(), "tmpfs", 0, "size=64k") != 0) {
            // Skipping inside the lambda would only leave the lambda, so the reason is carried out
            // and the test skips after the join.
            failure = "cannot mount a small file system";
            return;
        }
        ASSERT_TRUE(write_pending_feedback({report("kept")}));
        {
            // Twice the size of the file system, so the write fills it and then fails, which the
            // stream does not report. The inner block closes the file before the update is tried.
            std::ofstream filler(dir.product() / "filler", std::ios::binary);
            filler << std::string(128 * 1024, 'x');
        }
        auto queued = update_pending_feedback(
            [](auto& q) { q.push_back(report(std::string(8 * 1024, 'y'))); });
        ASSERT_FALSE(queued);
        EXPECT_EQ(queued.error(), "No space left on device (os error 28)");
        EXPECT_EQ(read_pending_feedback(), std::vector{report("kept")});
    }).join();
    if (!failure.empty()) GTEST_SKIP() << failure;
}
