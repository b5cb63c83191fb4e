#include "velka/platform/files.hpp"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "velka/test_support/temp_dir.hpp"

namespace velka::platform {
namespace {

// Root runs the service program at every boot: only a file that no user but root can change, in
// folders no user but root can change, is taken.
TEST(RootOnlyPath, OnlyWhatNoUserButRootCanChange) {
    if (::geteuid() != 0) GTEST_SKIP() << "making files of root and of another user needs root";
    velka::test::TempDir tmp;
    namespace fs = std::filesystem;
    const fs::path top = tmp.path / "opt";
    const fs::path dir = top / "velka";
    const fs::path program = dir / "velka-vpn-service";
    struct Case {
        const char* name;
        std::function<void()> spoil;
        std::string error;  // empty: accepted
        UserId owner = 0;   // trusted besides root
    } cases[] = {
        {"root's file in root's folders", [] {}, ""},
        {"a sticky folder open to all above the program's folder",
         [&] { ::chmod(top.c_str(), 01777); }, ""},
        {"the program of another user", [&] { (void)::chown(program.c_str(), 65534, 0); },
         program.string() + " belongs to uid 65534"},
        {"a program others can write", [&] { ::chmod(program.c_str(), 0757); },
         program.string() + " can be changed by other users"},
        {"a program its group can write", [&] { ::chmod(program.c_str(), 0775); },
         program.string() + " can be changed by other users"},
        {"a folder above of another user", [&] { (void)::chown(top.c_str(), 65534, 0); },
         top.string() + " belongs to uid 65534"},
        {"a folder above open to all", [&] { ::chmod(top.c_str(), 0777); },
         top.string() + " can be changed by other users"},
        {"the program's own folder sticky and open to all", [&] { ::chmod(dir.c_str(), 01777); },
         dir.string() + " can be changed by other users"},
        {"a missing program", [&] { fs::remove(program); }, "cannot resolve " + program.string()},
        // A service that does not run as root trusts its own user besides root, and no other.
        {"the program of the trusted user", [&] { (void)::chown(program.c_str(), 65534, 0); }, "",
         65534},
        {"the trusted user's program that others can write",
         [&] {
             (void)::chown(program.c_str(), 65534, 0);
             ::chmod(program.c_str(), 0757);
         },
         program.string() + " can be changed by other users", 65534},
        {"a folder above of a user other than the trusted one",
         [&] { (void)::chown(top.c_str(), 65533, 0); }, top.string() + " belongs to uid 65533",
         65534},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(top);
        fs::create_directories(dir);
        ::chmod(top.c_str(), 0755);
        ::chmod(dir.c_str(), 0755);
        std::ofstream(program) << "#!/bin/sh\n";
        ::chmod(program.c_str(), 0755);
        c.spoil();
        auto got = c.owner == 0 ? root_only_path(program) : changeable_only_by(program, c.owner);
        if (c.error.empty()) {
            ASSERT_TRUE(got) << got.error();
            EXPECT_EQ(*got, fs::canonical(program));
        } else {
            ASSERT_FALSE(got);
            EXPECT_TRUE(got.error().starts_with(c.error)) << got.error();
        }
    }
    // A link is taken for what it leads to.
    fs::remove_all(top);
    fs::create_directories(dir);
    ::chmod(top.c_str(), 0755);
    ::chmod(dir.c_str(), 0755);
    std::ofstream(dir / "real") << "";
    ::chmod((dir / "real").c_str(), 0755);
    fs::create_symlink(dir / "real", program);
    EXPECT_EQ(root_only_path(program), fs::canonical(dir / "real"));
    ::chmod((dir / "real").c_str(), 0777);
    EXPECT_FALSE(root_only_path(program));
}

// The folder root hands to a user: whatever stood at its name for somebody else is set aside, with
// all it holds, and the trash is then emptied without following a link out of it, however deep the
// tree; what the user already had stays theirs.
TEST(EnsureFolderOf, HandsOverAFolderWithNothingOfAnybodyElse) {
    if (::geteuid() != 0) GTEST_SKIP() << "handing a folder to another user needs root";
    namespace fs = std::filesystem;
    constexpr unsigned kUser = 4242;
    constexpr unsigned kGroup = 4343;
    velka::test::TempDir tmp;
    const fs::path dir = tmp.path / "work";
    const fs::path outside = tmp.path / "outside";
    const fs::path trash = tmp.path / "trash";
    fs::create_directories(trash);
    fs::create_directories(outside / "deep");
    std::ofstream(outside / "keep") << "keep";
    const auto owned_by = [](const fs::path& p, unsigned uid) {
        (void)::lchown(p.c_str(), uid, uid);
    };
    struct Case {
        const char* name;
        std::function<void()> before;
        bool emptied;
    } cases[] = {
        {"nothing there yet", [] {}, true},
        {"root's old folder with files and links out",
         [&] {
             fs::create_directories(dir / "a" / "b");
             std::ofstream(dir / "a" / "b" / "cache.db") << "old";
             fs::create_symlink(outside, dir / "a" / "link");
             fs::create_symlink(outside / "keep", dir / "file-link");
         },
         true},
        {"another user's folder",
         [&] {
             fs::create_directories(dir / "x");
             std::ofstream(dir / "x" / "f") << "theirs";
             owned_by(dir, 12345);
             owned_by(dir / "x", 12345);
         },
         true},
        {"a file in its place", [&] { std::ofstream(dir) << "file"; }, true},
        {"another user's tree 200 folders deep, with a link out at the bottom",
         [&] {
             fs::path p = dir;
             for (int i = 0; i < 200; ++i) p /= "d";
             fs::create_directories(p);
             fs::create_symlink(outside, p / "out");
             owned_by(dir, 12345);
         },
         true},
        {"a link in its place", [&] { fs::create_symlink(outside, dir); }, true},
        {"the user's own folder",
         [&] {
             fs::create_directories(dir);
             std::ofstream(dir / "cache.db") << "mine";
             owned_by(dir, kUser);
             ::chmod(dir.c_str(), 0777);
         },
         false},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ec;
        fs::remove_all(dir, ec);
        c.before();
        ASSERT_TRUE(ensure_folder_of(dir, {kUser, kGroup, {}}, 0700, trash));
        struct stat st {};
        ASSERT_EQ(::lstat(dir.c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_uid, kUser);
        EXPECT_EQ(st.st_gid, kGroup);
        EXPECT_EQ(st.st_mode & 07777, 0700u);
        EXPECT_EQ(fs::is_empty(dir), c.emptied);
        EXPECT_EQ(fs::is_empty(trash), !c.emptied || c.name == std::string("nothing there yet"));
        EXPECT_TRUE(empty_trash(trash)) << c.name;
        EXPECT_TRUE(fs::is_empty(trash));
        EXPECT_TRUE(fs::exists(outside / "keep"));
        EXPECT_TRUE(fs::exists(outside / "deep"));
    }
}

// Where the folder lies in the lower layer of an overlay (a container's root, a live system, or the
// machine that the package's tests boot), it cannot be renamed: what stood there for somebody else
// is emptied where it is instead, and the folder handed over all the same; the lower layer keeps
// its files, the merged view shows none of them. A folder of the upper layer is still set aside
// whole.
TEST(EnsureFolderOf, HandsOverAFolderAnOverlayCannotMove) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting an overlay needs root";
    namespace fs = std::filesystem;
    velka::test::TempDir tmp;
    const fs::path lower = tmp.path / "lower", upper = tmp.path / "upper", work = tmp.path / "work",
                   merged = tmp.path / "merged";
    for (const auto& dir : {lower / "dir" / "sub", upper, work, merged})
        fs::create_directories(dir);
    std::ofstream(lower / "dir" / "sub" / "theirs") << "theirs";
    std::ofstream(lower / "dir" / "also") << "theirs";
    ASSERT_EQ(::chown((lower / "dir").c_str(), 12345, 12345), 0);
    const std::string options =
        "lowerdir=" + lower.string() + ",upperdir=" + upper.string() + ",workdir=" + work.string();
    if (::mount("overlay", merged.c_str(), "overlay", 0, options.c_str()) != 0)
        GTEST_SKIP() << "no overlay here: " << std::strerror(errno);
    const fs::path trash = merged / "trash";
    fs::create_directory(trash);
    fs::create_directories(merged / "upper-made" / "x");
    ::chown((merged / "upper-made").c_str(), 12345, 12345);
    for (const auto* name : {"dir", "upper-made"}) {
        SCOPED_TRACE(name);
        const auto handed = ensure_folder_of(merged / name, {4242, 4343, {}}, 0700, trash);
        EXPECT_TRUE(handed) << handed.error();
        struct stat st {};
        ASSERT_EQ(::lstat((merged / name).c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 4242u);
        EXPECT_TRUE(fs::is_empty(merged / name));
    }
    EXPECT_TRUE(empty_trash(trash));
    EXPECT_TRUE(fs::exists(lower / "dir" / "sub" / "theirs"));
    ::umount2(merged.c_str(), MNT_DETACH);
}

// A file of root's that one other user may read and nobody else, and that user cannot change.
TEST(SetFileReader, OneUserReadsAndNobodyElse) {
    if (::geteuid() != 0) GTEST_SKIP() << "reading as another user needs root";
    namespace fs = std::filesystem;
    velka::test::TempDir tmp;
    ::chmod(tmp.path.c_str(), 0755);
    const fs::path file = tmp.path / "config.json";
    std::ofstream(file) << "{}";
    ::chmod(file.c_str(), 0600);
    ASSERT_TRUE(set_file_reader(file, 4242));
    struct Case {
        unsigned uid;
        int mode;
        bool allowed;
    } cases[] = {{4242, R_OK, true}, {4242, W_OK, false}, {12345, R_OK, false}};
    for (const auto& c : cases) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            if (::setgid(c.uid) != 0 || ::setuid(c.uid) != 0) ::_exit(2);
            ::_exit(::access(file.c_str(), c.mode) == 0 ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_EQ(WEXITSTATUS(status), c.allowed ? 0 : 1) << c.uid << " " << c.mode;
    }
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 0707, 0600u);
    EXPECT_FALSE(set_file_reader(tmp.path / "missing", 4242));
}

}  // namespace
}  // namespace velka::platform
