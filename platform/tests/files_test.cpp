#include "velka/platform/files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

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

}  // namespace
}  // namespace velka::platform
