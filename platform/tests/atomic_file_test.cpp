/*
 * Runs write_file_atomic and read_file on real files in a temporary folder. The write tests
 * compare content, mode and the folder's remaining entries after each call, so a leftover
 * temporary fails them as surely as wrong bytes do. The cases sit in tables and are worked through
 * in order within one folder.
 */
#include "velka/platform/atomic_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "velka/test_support/temp_dir.hpp"

namespace fs = std::filesystem;
using velka::platform::read_file;
using velka::platform::write_file_atomic;

namespace {

class AtomicFileTest : public ::testing::Test {
  protected:
    // Binary, so the bytes are compared as stored. A file that cannot be opened reads as empty.
    static std::string slurp(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }
    // Everything in the folder except `keep`: temporaries must never be left behind.
    std::size_t stray_files(const fs::path& keep) const {
        std::size_t n = 0;
        // Counts direct entries only, folders included, and does not descend.
        for (const auto& e : fs::directory_iterator(dir_))
            if (e.path() != keep) ++n;
        return n;
    }

    // Must stay declared before dir_, which is initialised from it.
    velka::test::TempDir tmp_;
    const fs::path dir_ = tmp_.path;
};

// All cases write the same target, so each one after the first also replaces a file whose content,
// and at times mode, differs. A umask of 077 would cut 0644 down to 0600 if the mode were only
// passed to open.
TEST_F(AtomicFileTest, WritesExactBytesAndModeWhateverTheUmask) {
    struct Case {
        mode_t mode;
        mode_t umask;
        std::string bytes;
        velka::platform::Durability durability = velka::platform::Durability::Synced;
    };
    // The length 18 is spelled out because a string built from the bare literal would end at the
    // NUL, after 4 bytes.
    const Case cases[] = {
        {0600, 022, "secret"},
        {0644, 077, std::string("with\0nul\nand lines", 18)},
        {0600, 0, ""},
        // Not waiting for the disk changes nothing a reader sees.
        {0600, 022, "tunnel keys", velka::platform::Durability::Unsynced},
    };
    const fs::path target = dir_ / "settings.json";
    for (const auto& c : cases) {
        // The umask belongs to the whole process, so it is put back right after the write, before
        // an ASSERT can leave the test.
        const mode_t old = ::umask(c.umask);
        const auto r = write_file_atomic(target, c.bytes, c.mode, c.durability);
        ::umask(old);
        ASSERT_TRUE(r.has_value()) << r.error();
        EXPECT_EQ(slurp(target), c.bytes);
        struct stat st {};
        ASSERT_EQ(::stat(target.c_str(), &st), 0);
        // The mask 07777 also catches a stray set-user-ID, set-group-ID or sticky bit.
        EXPECT_EQ(st.st_mode & 07777, c.mode) << std::oct << c.mode;
        EXPECT_EQ(stray_files(target), 0u);
    }
}

// Writing through the link would leave it a symlink and change `outside`; both are checked.
TEST_F(AtomicFileTest, ReplacesSymlinkItselfNotItsTarget) {
    const fs::path outside = dir_ / "outside";
    { std::ofstream(outside) << "keep me"; }
    const fs::path link = dir_ / "cfg";
    fs::create_symlink(outside, link);

    ASSERT_TRUE(write_file_atomic(link, "new").has_value());
    EXPECT_FALSE(fs::is_symlink(link));
    EXPECT_EQ(slurp(link), "new");
    EXPECT_EQ(slurp(outside), "keep me");
}

TEST_F(AtomicFileTest, FailuresCarryOsErrorAndLeaveNothingBehind) {
    struct Case {
        const char* what;
        fs::path target;
        std::string expected_suffix;
    };
    // The child makes the folder non-empty, and its survival is checked at the end.
    fs::create_directories(dir_ / "occupied" / "child");
    const Case cases[] = {
        {"missing folder", dir_ / "no-such-dir" / "f.json", " (os error 2)"},
        {"target is a non-empty folder", dir_ / "occupied", " (os error 21)"},
    };
    // Error 2 is ENOENT and 21 is EISDIR. An error must be longer than its suffix, so the number
    // alone does not pass.
    for (const auto& c : cases) {
        const auto r = write_file_atomic(c.target, "x");
        ASSERT_FALSE(r.has_value()) << c.what;
        EXPECT_TRUE(r.error().ends_with(c.expected_suffix)) << c.what << ": " << r.error();
        EXPECT_GT(r.error().size(), c.expected_suffix.size()) << "system message missing";
    }
    EXPECT_TRUE(fs::is_directory(dir_ / "occupied" / "child"));
    // Looks beside the target, in dir_, where a temporary or a newly made no-such-dir would show
    // up.
    EXPECT_EQ(stray_files(dir_ / "occupied"), 0u);
}

TEST_F(AtomicFileTest, ReadFileRefusesWhatIsNotASmallRegularFile) {
    { std::ofstream(dir_ / "ten") << "0123456789"; }
    fs::create_directory(dir_ / "folder");
    ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);

    struct Case {
        const char* name;
        // An inclusive limit: the ten bytes are read with 10, while 9 gives nullopt and not the
        // first nine bytes.
        std::size_t max;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {"ten", 10, "0123456789"},
        {"ten", 100, "0123456789"},
        {"ten", 9, std::nullopt},
        {"missing", 100, std::nullopt},
        {"folder", 100, std::nullopt},
        {"fifo", 100, std::nullopt},  // must not block waiting for a writer
    };
    for (const auto& c : cases)
        EXPECT_EQ(read_file(dir_ / c.name, c.max), c.expected) << c.name << " max " << c.max;
}

}  // namespace
