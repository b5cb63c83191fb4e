#include "velka/platform/user_files.hpp"

#include <gtest/gtest.h>
#include <linux/fuse.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <future>
#include <optional>

#include "velka/platform/files.hpp"
#include "velka/platform/testing/stalling_folder.hpp"
#include "velka/test_support/eventually.hpp"
#include "velka/test_support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using velka::platform::copy_user_file;
using velka::platform::Identity;

constexpr std::size_t kMax = 64;
// As root the files are read with the rights of this user; otherwise as oneself.
constexpr unsigned kReader = 65534;
// A group the reader is given for the test alone, so the user database is left as it is.
constexpr unsigned kReadersGroup = 64999;

std::string read_all(const fs::path& p) {
    std::ifstream in(p);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Runs `body` as `uid` in a child (system calls only) and answers its exit code.
int as_user(unsigned uid, const std::function<int()>& body) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(100);
        ::_exit(body());
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 101;
}

class UserFiles : public ::testing::Test {
  protected:
    void SetUp() override {
        root_ = ::geteuid() == 0;
        reader_ = root_ ? std::optional(velka::platform::identity_of(kReader)) : std::nullopt;
        if (root_) {
            ASSERT_EQ(std::ranges::count(reader_->groups, kReadersGroup), 0);
            reader_->groups.push_back(kReadersGroup);
        }
        const unsigned owner = root_ ? kReader : ::geteuid();
        fs::permissions(dir_, fs::perms(0755));
        fs::create_directories(dir_ / "in" / "sub");
        fs::create_directories(dir_ / "out");
        const auto file = [&](const fs::path& p, const std::string& text, unsigned uid, int mode) {
            std::ofstream(p) << text;
            ASSERT_EQ(::chown(p.c_str(), uid, uid), 0);
            ASSERT_EQ(::chmod(p.c_str(), mode), 0);
        };
        file(dir_ / "in" / "own.json", "mine", owner, 0600);
        file(dir_ / "in" / "sub" / "own.json", "mine too", owner, 0600);
        file(dir_ / "in" / "big", std::string(kMax + 1, 'x'), owner, 0600);
        fs::create_symlink(dir_ / "in" / "own.json", dir_ / "in" / "link");
        fs::create_symlink(dir_ / "in" / "sub", dir_ / "in" / "linked-sub");
        ASSERT_EQ(::mkfifo((dir_ / "in" / "fifo").c_str(), 0666), 0);
        if (root_) {
            file(dir_ / "in" / "other", "theirs", 12345, 0644);
            file(dir_ / "in" / "secret", "root's", 0, 0600);
            fs::create_directories(dir_ / "hidden");
            fs::permissions(dir_ / "hidden", fs::perms(0700));
            file(dir_ / "hidden" / "pub", "root's public", 0, 0644);
            file(dir_ / "in" / "group", "the group's", 0, 0640);
            ASSERT_EQ(::chown((dir_ / "in" / "group").c_str(), 0, kReadersGroup), 0);
            // A root process of its own whose memory maps root may read and the user may not.
            root_process_ = ::fork();
            ASSERT_GE(root_process_, 0);
            if (root_process_ == 0) {
                ::pause();
                ::_exit(0);
            }
        }
    }

    void TearDown() override {
        if (root_process_ > 0) {
            ::kill(root_process_, SIGKILL);
            ::waitpid(root_process_, nullptr, 0);
        }
    }

    velka::test::TempDir tmp_;
    const fs::path dir_ = tmp_.path;
    bool root_ = false;
    std::optional<Identity> reader_;
    pid_t root_process_ = -1;
};

TEST_F(UserFiles, CopiesOnlyWhatTheUserCouldReadWithoutALink) {
    const auto in = dir_ / "in";
    struct Case {
        fs::path source;
        std::string outcome;  // the copy's content, or the error
        bool needs_root = false;
    };
    const Case cases[] = {
        {in / "own.json", "mine"},
        {in / "sub" / "own.json", "mine too"},
        {in / "link", "a symbolic link"},
        {in / "linked-sub" / "own.json", "a symbolic link on the way (\"linked-sub\")"},
        {in / "fifo", "not a regular file"},
        {in / "sub", "not a regular file"},
        {in / "own.json" / "x", "\"own.json\" is not a folder"},
        {in / "missing", "No such file or directory (os error 2)"},
        {in / "big", "larger than 64 bytes"},
        {in / "sub" / ".." / "own.json", "\"..\" on the way"},
        {"in/own.json", "not an absolute path"},
        {in / "other", "owned by another user (uid 12345)", true},
        {in / "secret", "Permission denied (os error 13)", true},
        {dir_ / "hidden" / "pub", "Permission denied (os error 13)", true},
        {in / "group", "the group's", true},
        // Readable to root's other powers (tracing), never to the user.
        {fs::path("/proc") / std::to_string(root_process_) / "maps",
         "Permission denied (os error 13)", true},
    };
    int n = 0;
    for (const auto& c : cases) {
        if (c.needs_root && !root_) continue;
        const auto target = dir_ / "out" / std::to_string(++n);
        auto copied = copy_user_file(c.source, reader_, target, kMax);
        EXPECT_EQ(copied ? read_all(target) : copied.error().message, c.outcome) << c.source;
        if (!copied) {
            EXPECT_FALSE(fs::exists(target)) << c.source;
            continue;
        }
        EXPECT_EQ(*copied, c.outcome.size());
        struct stat st {};
        ASSERT_EQ(::lstat(target.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        EXPECT_EQ(st.st_uid, ::geteuid());
    }
    // The kernel's own files, readable by all and small enough, are nobody's data, whatever their
    // path: what the reader's own /proc shows is a copy of this process's memory map and
    // environment.
    for (const auto& [source, fs_name] :
         {std::pair{"/proc/sys/kernel/ostype", "proc"}, {"/sys/kernel/uevent_seqnum", "sysfs"}}) {
        auto copied = copy_user_file(source, reader_, dir_ / "out" / "kernel", 1 << 20);
        ASSERT_FALSE(copied) << source;
        EXPECT_EQ(copied.error().message,
                  std::string("a file of the kernel's own (\"") + fs_name + "\" file system)");
        EXPECT_FALSE(fs::exists(dir_ / "out" / "kernel"));
    }
    // A copy never replaces what is already there.
    std::ofstream(dir_ / "out" / "taken") << "keep";
    auto again = copy_user_file(in / "own.json", reader_, dir_ / "out" / "taken", kMax);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message, "cannot copy: File exists (os error 17)");
    EXPECT_EQ(read_all(dir_ / "out" / "taken"), "keep");
}

TEST_F(UserFiles, AFolderOfTheProcessIsReadByOneChosenUserOnly) {
    if (!root_) GTEST_SKIP() << "needs root to act as other users";
    const auto logs = dir_ / "logs";
    ASSERT_TRUE(velka::platform::ensure_own_folder(logs, 0700));
    std::ofstream(logs / "service.log") << "line";
    const std::string file = (logs / "service.log").string();
    const auto can_read = [&file](unsigned uid) {
        return as_user(uid, [&file] { return ::access(file.c_str(), R_OK) == 0 ? 0 : 1; });
    };
    ASSERT_TRUE(velka::platform::set_folder_reader(logs, kReader));
    EXPECT_EQ(can_read(kReader), 0);
    EXPECT_EQ(can_read(kReader - 1), 1);
    ASSERT_TRUE(velka::platform::set_folder_reader(logs, std::nullopt));
    EXPECT_EQ(can_read(kReader), 1);
}

TEST_F(UserFiles, ATrustedFolderIsOneNobodyElseCanChange) {
    const auto open_to_all = dir_ / "open";
    fs::create_directories(open_to_all);
    fs::permissions(open_to_all, fs::perms(0777));
    const auto sticky = dir_ / "sticky";
    fs::create_directories(sticky);
    fs::permissions(sticky, fs::perms(01777));
    fs::create_directories(sticky / "svc");
    fs::create_symlink(sticky / "svc", dir_ / "link");

    auto made = velka::platform::ensure_trusted_folder(dir_ / "link", 0755);
    ASSERT_TRUE(made) << made.error();
    EXPECT_EQ(*made, fs::canonical(sticky / "svc"));
    struct stat st {};
    ASSERT_EQ(::stat(made->c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);

    auto refused = velka::platform::ensure_trusted_folder(open_to_all / "svc", 0755);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(),
              fs::canonical(open_to_all).string() + " can be changed by other users");
}

// The user can stop the child that reads for them, or hang its open or a read after its open
// answered, in a FUSE folder of theirs (here one the test serves): the copy gives up at its
// deadline, or at once when interrupted, and the child is killed either way and reaped once the
// folder lets it go. The test waits on the child's requests, not on time.
TEST_F(UserFiles, AStoppedOrHangingReaderEndsAtItsDeadlineOrWhenInterrupted) {
    if (!root_) GTEST_SKIP() << "reading as another user needs root";
    using velka::platform::UserFileError;
    using namespace std::chrono_literals;
    enum class Then { Stop, Hold, Interrupt };
    // Long enough for the child to reach the folder on a loaded machine before it is given up.
    constexpr auto kDeadline = 2000ms;
    struct Case {
        const char* name;
        std::uint32_t held;  // the request the folder keeps its process waiting on
        std::chrono::milliseconds deadline;
        Then then;
        UserFileError::Kind kind;
        std::string message;
    };
    const Case cases[] = {
        {"stopped at its open", FUSE_LOOKUP, kDeadline, Then::Stop, UserFileError::Kind::NoAnswer,
         "the reader gave no answer within 2000 ms"},
        {"open hanging, interrupted", FUSE_LOOKUP, std::chrono::hours(1), Then::Interrupt,
         UserFileError::Kind::Interrupted, "interrupted"},
        {"read hanging after the open", FUSE_READ, kDeadline, Then::Hold,
         UserFileError::Kind::NoAnswer, "the reader gave no answer within 2000 ms"},
        {"read hanging, interrupted", FUSE_READ, std::chrono::hours(1), Then::Interrupt,
         UserFileError::Kind::Interrupted, "interrupted"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path stall = dir_ / "stall";
        fs::create_directories(stall);
        auto mounted = velka::platform::testing::StallingFolder::mount(stall);
        if (!mounted) GTEST_SKIP() << "no FUSE here: " << mounted.error();
        std::optional folder(std::move(*mounted));
        velka::platform::Interruption interruption;
        const auto started = std::chrono::steady_clock::now();
        auto copied = std::async(std::launch::async, [&] {
            return copy_user_file(stall / "x", reader_, dir_ / "out" / "x", kMax,
                                  {c.deadline, &interruption});
        });
        auto asked = folder->serve_until(c.held, {kReader, 4});
        ASSERT_TRUE(asked) << asked.error();
        const auto child = static_cast<pid_t>(asked->pid);
        if (c.then == Then::Stop) {
            // Stopped as soon as its request is answered: it never hands anything over.
            ASSERT_EQ(::kill(child, SIGSTOP), 0);
            folder->fail(*asked, EIO);
        } else if (c.then == Then::Interrupt) {
            interruption.raise();
        }
        // A copy that never ends is let go by the folder, so that the test can fail.
        const bool ended = copied.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
        if (!ended) folder.reset();
        ASSERT_TRUE(ended);
        const auto took = std::chrono::steady_clock::now() - started;
        const auto result = copied.get();
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind, c.kind);
        EXPECT_EQ(result.error().message, c.message);
        if (c.then != Then::Interrupt) {
            EXPECT_GE(took, c.deadline);
            EXPECT_LT(took, c.deadline + std::chrono::seconds(30));
        }
        EXPECT_FALSE(fs::exists(dir_ / "out" / "x"));
        folder.reset();
        EXPECT_TRUE(velka::test::eventually([&] { return ::kill(child, 0) != 0; }))
            << "the killed reader was not reaped";
        fs::remove(stall);
    }
}

}  // namespace
