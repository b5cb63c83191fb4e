/*
 * Exercises the log store against real files in a temporary folder. The fixture redirects the
 * product and service folders there through environment variables, so tests plant files with spit,
 * call the public functions by log name, and compare the resulting bytes through slurp. Stamp
 * formatting and cutting back are also called directly from the detail header, which lets the
 * boundary cases use a fixed time and limits of a few dozen bytes.
 */
#include "velka/common/log_store.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "../src/log_store_detail.hpp"
#include "velka/test_support/temp_dir.hpp"
#include "velka/test_support/text_shape.hpp"

namespace fs = std::filesystem;
using namespace velka::common;

namespace {

// Opening at the end makes tellg return the size. A file that can't be opened gives -1, which is
// clamped to 0, so a missing file reads the same as an empty one.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary | std::ios::ate);
    std::string out(static_cast<std::size_t>(std::max<std::streamoff>(in.tellg(), 0)), '\0');
    in.seekg(0);
    in.read(out.data(), static_cast<std::streamsize>(out.size()));
    return out;
}

// Replaces whatever the file held before, so table loops can reuse one path.
void spit(const fs::path& p, std::string_view bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Each test runs in its own process (ctest), so pointing the product and service folders at a
// fresh temporary folder through the environment is safe.
class LogStoreTest : public ::testing::Test {
  protected:
    // root_ is already set when this runs, and the final 1 overwrites values inherited from the
    // shell.
    void SetUp() override {
        ::setenv("LOCALAPPDATA", (root_ / "local").c_str(), 1);
        ::setenv("VELKA_SERVICE_DIR", (root_ / "service").c_str(), 1);
    }

    fs::path app_logs() const { return root_ / "local" / "VelkaVPN" / "logs"; }
    fs::path service_logs() const { return root_ / "service" / "logs"; }

    // Must stay above root_: members are initialised in declaration order, and root_ copies its
    // path from here.
    velka::test::TempDir tmp_;
    const fs::path root_ = tmp_.path;
};

TEST_F(LogStoreTest, FirstLineCreatesFolderAndFileWithStampedLines) {
    struct Case {
        std::string message;
        std::string expected_after_stamp;
    };
    const Case cases[] = {
        {"app started", "app started\n"},
        {"", "\n"},
        {"first\nsecond", "first\nsecond\n"},  // one stamp, the rest continues unstamped
        {"caf\xc3\xa9 [x] %s {}", "caf\xc3\xa9 [x] %s {}\n"},
    };
    ASSERT_FALSE(fs::exists(app_logs()));
    // 26 characters: a bracket, 23 of date and time, a bracket and a space.
    constexpr std::string_view stamp = "[####-##-## ##:##:##.###] ";
    for (const auto& c : cases) {
        // Removing the folder makes every case a first write and leaves just one message in the
        // file.
        fs::remove_all(app_logs());
        write_log_line("app", c.message);
        const std::string got = slurp(app_logs() / "app.log");
        // A mismatch has to end the test here, because the substr below throws on text shorter
        // than the stamp.
        ASSERT_TRUE(velka::test::has_shape(std::string_view(got).substr(0, stamp.size()), stamp))
            << got;
        EXPECT_EQ(got.substr(stamp.size()), c.expected_after_stamp);
    }
}

TEST(LogStamp, LocalTimeWithTruncatedMilliseconds) {
    using namespace std::chrono;
    // 2025-03-14 09:26:53.589999 UTC
    const sys_time<microseconds> t = sys_days{2025y / 3 / 14} + 9h + 26min + 53s + 589999us;
    struct Case {
        const char* tz;
        const char* expected;
    };
    // POSIX zone offsets count westwards, so "-3" is three hours ahead of UTC (09:26 becomes
    // 12:26) and "10" is ten behind, which also moves the date back to the 13th. The 589999
    // microseconds must give .589, not round up to .590.
    const Case cases[] = {
        {"UTC0", "2025-03-14 09:26:53.589"},
        {"<+03>-3", "2025-03-14 12:26:53.589"},
        {"<-10>10", "2025-03-13 23:26:53.589"},
    };
    for (const auto& c : cases) {
        ::setenv("TZ", c.tz, 1);
        ::tzset();
        EXPECT_EQ(detail::format_log_stamp(t), c.expected) << c.tz;
    }
}

TEST_F(LogStoreTest, CutBackBoundaries) {
    constexpr std::uintmax_t kLimit = 100;
    constexpr std::size_t kKeep = 40;
    // Content of `n` bytes of 'a' with line breaks at the given positions.
    auto make = [](std::size_t n, std::initializer_list<std::size_t> breaks) {
        std::string s(n, 'a');
        for (auto b : breaks) s[b] = '\n';
        return s;
    };
    struct Case {
        const char* what;
        std::string content;
        std::size_t expected_start;  // npos: the file is left alone
    };
    // With 101 bytes and 40 to keep, the tail starts at 61. A break at 70 makes the file start at
    // 71. A break at 60 goes unseen although 61 does begin a line, so the next one, at 90, decides
    // and the start is 91. With 150 bytes the tail starts at 110, and its only break is the last
    // byte, so nothing remains.
    const Case cases[] = {
        {"exactly at the limit is left alone", make(100, {50, 99}), std::string::npos},
        {"one byte over is cut after the first break in the tail", make(101, {70, 80, 100}), 71},
        {"break on the tail's first byte", make(101, {61, 80}), 62},
        {"break just before the tail is not a start", make(101, {60, 90}), 91},
        {"no break in the tail keeps the tail whole", make(101, {10}), 61},
        {"only the final break leaves the file empty", make(150, {20, 149}), 150},
    };
    const fs::path file = root_ / "cut.log";
    for (const auto& c : cases) {
        spit(file, c.content);
        detail::cut_back_if_larger(file, kLimit, kKeep);
        const std::string expected =
            c.expected_start == std::string::npos ? c.content : c.content.substr(c.expected_start);
        EXPECT_EQ(slurp(file), expected) << c.what;
    }
}

TEST_F(LogStoreTest, RealThresholdsThroughWriteLogLine) {
    constexpr std::size_t kLineOverhead = 27;  // "[" + 23-byte stamp + "] " + "\n"
    const fs::path file = app_logs() / "app.log";
    struct Case {
        std::size_t size_after_write;
        bool cut;
    };
    // The limit is 5 MiB and counts the line just written: before the write both files are 28
    // bytes smaller, and the second must still be cut.
    const Case cases[] = {{5'242'880, false}, {5'242'881, true}};
    for (const auto& c : cases) {
        // 99-byte lines ending in "\n", so the kept tail begins at a known line start.
        const std::size_t body = c.size_after_write - kLineOverhead - 1;
        const std::string line = std::string(99, 'x') + "\n";
        std::string prefill;
        prefill.reserve(body);
        while (prefill.size() + line.size() <= body) prefill += line;
        // The filler has no line break, so the new stamp follows it on the same line and the total
        // size comes out exact.
        prefill.append(body - prefill.size(), 'y');
        spit(file, prefill);
        write_log_line("app", "m");
        if (!c.cut) {
            EXPECT_EQ(fs::file_size(file), c.size_after_write);
            continue;
        }
        const std::string got = slurp(file);
        // The 1,048,576-byte tail starts at 4,194,305, five bytes into a 100-byte line. Dropping
        // the remaining 95 bytes leaves 1,048,481, inside both bounds.
        EXPECT_LE(got.size(), 1'048'575u);
        EXPECT_GT(got.size(), 1'048'576u - 100);
        EXPECT_TRUE(got.starts_with(std::string(99, 'x') + "\n"));
        EXPECT_TRUE(got.ends_with("] m\n"));
    }
}

TEST_F(LogStoreTest, ReadLogTail) {
    // "é" is C3 A9 and "€" is E2 82 AC: a tail that starts inside them gets one U+FFFD for each
    // leftover continuation byte.
    spit(app_logs() / "app.log",
         "\xc3\xa9"
         "abc\xe2\x82\xac");
    const std::string fffd = "\xef\xbf\xbd";
    struct Case {
        const char* name;
        std::size_t max;
        std::string expected;
    };
    // The file has 8 bytes. A limit of 7 drops C3 and leaves A9 alone; a limit of 2 leaves 82 and
    // AC, hence two replacement characters.
    const Case cases[] = {
        {"app", 1000,
         "\xc3\xa9"
         "abc\xe2\x82\xac"},
        {"app", 0, ""},
        {"app", 7, fffd + "abc\xe2\x82\xac"},
        {"app", 2, fffd + fffd},
        {"missing", 100, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(read_log_tail(c.name, c.max), c.expected) << c.max;
    EXPECT_FALSE(fs::exists(app_logs() / "missing.log"));
}

TEST_F(LogStoreTest, ClientReadsServiceLogsFromServiceFolder) {
    spit(service_logs() / "service.log", "svc line\n");
    spit(service_logs() / "singbox.log", "sb line\n");
    EXPECT_EQ(read_log_tail("service", 100), "svc line\n");
    EXPECT_EQ(read_log_tail("singbox", 100), "sb line\n");
}

TEST_F(LogStoreTest, NamesThatLeaveTheFolderAreRefused) {
    // Placed one level above the logs folder, exactly where "../secret" plus ".log" would lead.
    spit(root_ / "local" / "VelkaVPN" / "secret.log", "do not read\n");
    for (const char* name : {"../secret", "..", ".", "a/b", "/etc/passwd", ""}) {
        write_log_line(name, "x");
        EXPECT_EQ(read_log_tail(name, 100), "") << name;
    }
    EXPECT_EQ(slurp(root_ / "local" / "VelkaVPN" / "secret.log"), "do not read\n");
    // Counting the whole tree also catches a refused write that created a file somewhere else
    // under the root.
    std::size_t files = 0;
    for (const auto& e : fs::recursive_directory_iterator(root_)) files += e.is_regular_file();
    EXPECT_EQ(files, 1u) << "only the planted file may exist";
}

TEST_F(LogStoreTest, ListLogFiles) {
    // The suffix match is case-sensitive, a bare ".log" has no name to list, and a name that isn't
    // valid UTF-8 is left out.
    for (const char* f : {"app.log", "a.b.log", "App.LOG", "notes.txt", "x.log.bak", ".log",
                          "Zeta.log", "alpha.log", "alph.log", "\xff\xfe.log"})
        spit(app_logs() / f, "");
    // A directory with a matching name is listed as well.
    fs::create_directories(app_logs() / "old.log");
    // The service's folder contributes its own logs only; an "app.log" there would not be the one
    // that reading "app" opens.
    spit(service_logs() / "service.log", "");
    spit(service_logs() / "app.log", "");
    spit(service_logs() / "notes.log", "");

    // Byte order, so the capital Z comes before the lower-case names.
    const std::vector<std::string> expected{"Zeta", "a.b", "alph",   "alpha",
                                            "app",  "old", "service"};
    EXPECT_EQ(list_log_files(), expected);
}

TEST_F(LogStoreTest, CleanupOldLogs) {
    using namespace std::chrono;
    const auto now = file_clock::now();
    struct Entry {
        const char* file;
        hours age;
    };
    const Entry entries[] = {
        {"old.log", 25h}, {"recent.log", 23h}, {"old.txt", 25h},  // not a log: never touched
    };
    struct Case {
        std::uint64_t hours;
        std::vector<bool> kept;  // per entry
    };
    const Case cases[] = {
        {24, {false, true, true}},
        {0, {false, false, true}},
        {UINT64_MAX, {true, true, true}},  // cut-off falls back to the epoch, no overflow
    };
    // Files deleted in one round are planted again for the next.
    for (const auto& c : cases) {
        for (const auto& e : entries) {
            spit(app_logs() / e.file, "x");
            // Must follow spit, since writing sets the modification time to the present.
            fs::last_write_time(app_logs() / e.file, now - e.age);
        }
        cleanup_old_logs(c.hours);
        for (std::size_t i = 0; i < std::size(entries); ++i)
            EXPECT_EQ(fs::exists(app_logs() / entries[i].file), c.kept[i])
                << entries[i].file << " with " << c.hours << "h";
    }
}

TEST_F(LogStoreTest, ConcurrentWritersNeverInterleave) {
    constexpr int kThreads = 8;
    constexpr int kLines = 50;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < kLines; ++i)
                write_log_line("app", std::string(50, static_cast<char>('a' + t)));
        });
    for (auto& th : threads) th.join();

    // 400 lines of 77 bytes stay far below the cut-back limit, so the count below can be exact.
    std::ifstream in(app_logs() / "app.log");
    // "[" 23 characters of stamp "] " and one writer's 50 letters, nothing of another's.
    const auto whole = [](const std::string& line) {
        if (line.size() != 26 + 50 || line[0] != '[' || line.compare(24, 2, "] ") != 0 ||
            line.find(']', 1) != 24)
            return false;
        const char letter = line[26];
        return letter >= 'a' && letter <= 'h' &&
               line.find_first_not_of(letter, 26) == std::string::npos;
    };
    int lines = 0;
    for (std::string line; std::getline(in, line); ++lines) ASSERT_TRUE(whole(line)) << line;
    EXPECT_EQ(lines, kThreads * kLines);
}

}  // namespace

// Only the link's target is checked: its content must survive a write to the log name that points
// at it.
TEST_F(LogStoreTest, SymlinkAtLogPathIsNotFollowed) {
    const fs::path victim = root_ / "victim.txt";
    spit(victim, "keep\n");
    fs::create_directories(app_logs());
    fs::create_symlink(victim, app_logs() / "app.log");
    write_log_line("app", "hello");
    EXPECT_EQ(slurp(victim), "keep\n");
}
