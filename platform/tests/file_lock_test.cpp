/*
 * Checks that a lock file keeps out other threads and other processes, is created for its owner
 * alone and is not reached through a link. The thread test counts overlaps inside the locked
 * section; the process test forks a holder and times how long the parent waits. The returned
 * object holds the lock, so its scope sets how long others are kept out.
 */
#include "velka/platform/file_lock.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include "velka/test_support/temp_dir.hpp"

namespace velka::platform {
namespace {

using namespace std::chrono_literals;

TEST(FileLockTest, ExcludesOtherThreadsAndIsCreatedPrivate) {
    test::TempDir tmp;
    const auto file = tmp.path / "cache.lock";
    std::atomic<int> inside{0};
    std::atomic<int> overlaps{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 25; ++i) {
                auto lock = FileLock::acquire(file);
                ASSERT_TRUE(lock.has_value()) << lock.error();
                // fetch_add returns the count before this thread entered: anything but 0 means
                // another was still inside.
                if (inside.fetch_add(1) != 0) ++overlaps;
                std::this_thread::sleep_for(100us);
                inside.fetch_sub(1);
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(overlaps.load(), 0);
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(FileLockTest, WaitsWhileAnotherProcessHoldsIt) {
    test::TempDir tmp;
    const auto file = tmp.path / "cache.lock";
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        auto lock = FileLock::acquire(file);
        const char byte = lock ? 'y' : 'n';
        (void)::write(ready[1], &byte, 1);
        // The parent asks for at least 200ms of this 300ms, which leaves 100ms for the delay
        // before its clock starts.
        std::this_thread::sleep_for(300ms);
        ::_exit(0);  // the lock goes with the process
    }
    ::close(ready[1]);
    char byte = 0;
    // Waits until the child has tried the lock. With the parent's write end closed, a child that
    // dies early gives end of file here, not a hang.
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);
    ASSERT_EQ(byte, 'y');
    const auto start = std::chrono::steady_clock::now();
    auto lock = FileLock::acquire(file);
    ASSERT_TRUE(lock.has_value()) << lock.error();
    EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
}

TEST(FileLockTest, RefusesALinkPlantedAsTheLockFileAndAMissingFolder) {
    test::TempDir tmp;
    const auto target = tmp.path / "elsewhere";
    // The target does not exist, so following the link would create it.
    std::filesystem::create_symlink(target, tmp.path / "cache.lock");
    EXPECT_FALSE(FileLock::acquire(tmp.path / "cache.lock").has_value());
    EXPECT_FALSE(std::filesystem::exists(target));
    EXPECT_FALSE(FileLock::acquire(tmp.path / "missing" / "cache.lock").has_value());
}

}  // namespace
}  // namespace velka::platform
