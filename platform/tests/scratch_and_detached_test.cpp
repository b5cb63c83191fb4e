// Private scratch folders and detached starts, on the real file system and processes.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "velka/platform/detached_start.hpp"
#include "velka/platform/scratch_folder.hpp"
#include "velka/test_support/temp_dir.hpp"

namespace velka::platform {
namespace {

namespace fs = std::filesystem;

// If lstat fails, the path is reported and the zeroed st gives mode 0, which matches none of the
// modes expected below.
unsigned mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

TEST(ScratchFolderTest, PrivateFilesGoWithTheFolder) {
    test::TempDir tmp;
    const fs::path parent = tmp.path / "updates";
    // Declared outside the block, so the path can still be checked once the folder object is gone.
    fs::path made;
    {
        auto folder = ScratchFolder::create(parent);
        ASSERT_TRUE(folder.has_value()) << folder.error();
        made = folder->path();
        EXPECT_EQ(made.parent_path(), parent);
        // The parent did not exist before, so create() made it as well, with the same private
        // mode.
        EXPECT_EQ(mode_of(parent), 0700u);
        EXPECT_EQ(mode_of(made), 0700u);
        auto fd = folder->create_file("p.deb", 0600);
        ASSERT_TRUE(fd.has_value()) << fd.error();
        // The length 3 leaves out the literal's terminating zero.
        ASSERT_TRUE(write_fully(fd->get(), std::as_bytes(std::span("abc", 3))).has_value());
        EXPECT_EQ(mode_of(made / "p.deb"), 0600u);
        EXPECT_FALSE(folder->create_file("p.deb", 0600).has_value()) << "never an existing file";
        // The link's target does not exist. An open that followed the link would create it, which
        // the check for "elsewhere" would notice.
        fs::create_symlink(tmp.path / "elsewhere", made / "link");
        EXPECT_FALSE(folder->create_file("link", 0600).has_value()) << "never through a link";
        EXPECT_FALSE(fs::exists(tmp.path / "elsewhere"));
        // Another run gets another folder.
        auto second = ScratchFolder::create(parent);
        ASSERT_TRUE(second.has_value());
        EXPECT_NE(second->path(), made);
    }
    EXPECT_FALSE(fs::exists(made));
    // The second folder ended with the same block, so an empty parent shows that both are gone
    // while the parent itself stays.
    EXPECT_TRUE(fs::is_empty(parent));

    // A parent that is a link is refused; one open to others is closed first.
    fs::create_directory(tmp.path / "real");
    fs::create_directory_symlink(tmp.path / "real", tmp.path / "linked");
    EXPECT_FALSE(ScratchFolder::create(tmp.path / "linked").has_value());
    fs::create_directory(tmp.path / "open");
    // Sets 0777 exactly, whatever the umask. The 0700 checked afterwards can then only come from
    // create().
    fs::permissions(tmp.path / "open", fs::perms::all);
    EXPECT_TRUE(ScratchFolder::create(tmp.path / "open").has_value());
    EXPECT_EQ(mode_of(tmp.path / "open"), 0700u);

    // Leftovers are cleared without following links out of the folder.
    fs::create_directories(parent / "run-old" / "deep");
    std::ofstream(tmp.path / "real" / "keep") << "x";
    fs::create_directory_symlink(tmp.path / "real", parent / "run-link");
    clear_folder(parent);
    // is_empty throws for a missing path, so this also shows that clear_folder keeps the folder
    // itself.
    EXPECT_TRUE(fs::is_empty(parent));
    EXPECT_TRUE(fs::exists(tmp.path / "real" / "keep"));
}

// Polls up to 400 times at 25 ms, about 10 seconds. After a timeout the stream fails to open and
// the result is an empty string.
std::string wait_for_file(const fs::path& p) {
    for (int i = 0; i < 400 && !fs::exists(p); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(DetachedStartTest, StartsInASessionOfItsOwnWithNothingInherited) {
    test::TempDir tmp;
    const int stray = ::open("/dev/null", O_RDONLY);  // inheritable on purpose
    // Has to lie above 0, 1 and 2, or an inherited copy could not be told from the standard
    // descriptors expected below.
    ASSERT_GE(stray, 3);
    const fs::path out = tmp.path / "out";
    // Writes its session, its parent and its open descriptors, then signals it is done.
    const std::string partial = (tmp.path / "partial").string();
    // The shell's own output goes to the file, so that ls lists the shell's descriptors alone.
    const std::string script =
        "exec > '" + partial +
        "'; read -r _ _ _ ppid _ sid _ < /proc/$$/stat; echo \"$sid $ppid\"; "
        "ls /proc/$$/fd; exec > /dev/null; mv '" +
        partial + "' '" + out.string() + "'";
    // The script moves its finished output into place within one folder, so out appears complete
    // and the wait cannot read half of it. It prints the session before the parent, and the
    // extraction below follows that order.
    ASSERT_TRUE(start_detached("/bin/sh", {"-c", script}).has_value());
    ::close(stray);
    std::istringstream fields(wait_for_file(out));
    long sid = 0, ppid = 0;
    fields >> sid >> ppid;
    EXPECT_NE(sid, ::getsid(0)) << "a session of its own";
    EXPECT_NE(ppid, ::getpid()) << "not our child";
    std::vector<int> fds;
    for (int fd; fields >> fd;) fds.push_back(fd);
    // Fails as well when the script never finished, since an empty text leaves fds without
    // entries.
    EXPECT_EQ(fds, (std::vector<int>{0, 1, 2})) << "nothing else inherited";

    // The error text shows that a failed program start is reported back to the caller, although a
    // started program is not its child.
    const auto missing = start_detached("/nonexistent/program", {});
    ASSERT_FALSE(missing.has_value());
    EXPECT_NE(missing.error().find("No such file"), std::string::npos) << missing.error();
    EXPECT_FALSE(start_detached("relative/program", {}).has_value());
}

}  // namespace
}  // namespace velka::platform
