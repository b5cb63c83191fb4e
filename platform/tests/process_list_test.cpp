/*
 * Checks the process snapshot against the real /proc, where the test must find itself, and against
 * a made-up tree in a temporary folder, where the whole result is known.
 */
#include "velka/platform/process_list.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

#include "velka/test_support/temp_dir.hpp"

using namespace velka::platform;
namespace fs = std::filesystem;

TEST(ProcessList, OwnProcessIsListedWithItsExecutable) {
    const auto self = fs::read_symlink("/proc/self/exe").string();
    const auto procs = snapshot_processes();
    auto it = std::find_if(procs.begin(), procs.end(),
                           [&](const ProcessInfo& p) { return p.path == self; });
    ASSERT_NE(it, procs.end());
    EXPECT_TRUE(it->has_executable);
    EXPECT_EQ(it->name, fs::path(self).filename().string());
}

TEST(ProcessList, ReadsAProcTree) {
    const velka::test::TempDir tmp;
    const fs::path& root = tmp.path;
    // A null exe or comm leaves that entry out. The link targets need not exist, since a symbolic
    // link is just stored text.
    auto add = [&](const char* pid, const char* exe, const char* comm) {
        fs::create_directories(root / pid);
        if (exe) fs::create_symlink(exe, root / pid / "exe");
        if (comm) std::ofstream(root / pid / "comm") << comm << "\n";
    };
    add("10", "/usr/bin/Tool Name", "Tool Name");
    add("2", nullptr, "kthreadd");  // no executable: a kernel thread
    // A program whose file an upgrade replaced, as the kernel names it.
    add("30", "/usr/lib/firefox-esr/firefox-esr (deleted)", "firefox-esr");
    // Folders whose names are not numbers are skipped even when they look complete, so five
    // folders give three processes.
    add("self", "/usr/bin/ignored", "ignored");
    fs::create_directories(root / "sys");
    auto procs = snapshot_processes(root);
    // Folder order is not fixed. Upper case sorts before lower case by byte value, so "Tool Name"
    // comes first.
    std::sort(procs.begin(), procs.end(),
              [](const ProcessInfo& a, const ProcessInfo& b) { return a.name < b.name; });
    ASSERT_EQ(procs.size(), 3u);
    EXPECT_EQ(procs[0].name, "Tool Name");
    EXPECT_EQ(procs[0].path, "/usr/bin/Tool Name");
    EXPECT_TRUE(procs[0].has_executable);
    EXPECT_EQ(procs[1].name, "firefox-esr");
    // The " (deleted)" mark is dropped, so the program keeps the path it was started from.
    EXPECT_EQ(procs[1].path, "/usr/lib/firefox-esr/firefox-esr");
    EXPECT_EQ(procs[2].name, "kthreadd");
    EXPECT_EQ(procs[2].path, std::nullopt);
    EXPECT_FALSE(procs[2].has_executable);
}
