#include "velka/platform/runtime_folder.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>

#include "velka/test_support/temp_dir.hpp"

namespace velka::platform {
namespace {

namespace fs = std::filesystem;

// Uses lstat, so a link would report its own mode and not its target's. The mask keeps the setuid,
// setgid and sticky bits, so a comparison with 0700 also fails if one of those is set.
std::uint32_t mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

// A link to a private folder fails here, since lstat sees the link and S_ISDIR rejects it. The
// lstat result is tested first, so the other fields are read only once they are filled in.
bool private_folder_of_mine(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
           (st.st_mode & 0777) == 0700;
}

class RuntimeFolderTest : public ::testing::Test {
  protected:
    velka::test::TempDir tmp_;
    // Stands for /tmp: sticky and open to everyone, as the real one is.
    const fs::path temp_ = tmp_.path / "tmp";
    const fs::path xdg_ = tmp_.path / "xdg";
    // Must stay declared after temp_, since members are initialised in declaration order. For user
    // 1000 the name is velka-vpn-1000.
    const fs::path shared_name_ = temp_ / fmt::format("velka-vpn-{}", ::geteuid());

    void SetUp() override {
        fs::create_directories(temp_);
        // Set explicitly, because the mode create_directories gives depends on the umask.
        ASSERT_EQ(::chmod(temp_.c_str(), 01777), 0);
        fs::create_directories(xdg_);
        ASSERT_EQ(::chmod(xdg_.c_str(), 0700), 0);
    }
};

TEST_F(RuntimeFolderTest, WellKnownFolderIsMadePrivate) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
        bool with_xdg;
        fs::path expected;
    } cases[] = {
        {"XDG_RUNTIME_DIR of this user", [] {}, true, xdg_ / "velka-vpn"},
        {"no XDG_RUNTIME_DIR", [] {}, false, shared_name_},
        {"XDG_RUNTIME_DIR open to others", [this] { ASSERT_EQ(::chmod(xdg_.c_str(), 0777), 0); },
         true, shared_name_},
        {"an earlier run's folder",
         [this] {
             fs::create_directory(shared_name_);
             ASSERT_EQ(::chmod(shared_name_.c_str(), 0700), 0);
         },
         false, shared_name_},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both possible results are removed and xdg_ gets its mode back, since one case leaves it
        // at 0777. This has to come before arrange(), which may create the folder again.
        fs::remove_all(xdg_ / "velka-vpn");
        fs::remove_all(shared_name_);
        ASSERT_EQ(::chmod(xdg_.c_str(), 0700), 0);
        c.arrange();
        RuntimePlaces places{c.with_xdg ? std::optional(xdg_) : std::nullopt, temp_};
        auto got = runtime_folder(places);
        ASSERT_TRUE(got) << got.error();
        EXPECT_EQ(got->path, c.expected);
        // Stays empty even where xdg_ was passed over for being open to others.
        EXPECT_EQ(got->refused, "");
        EXPECT_TRUE(private_folder_of_mine(got->path));
    }
}

// Whatever stands at the well-known name, the client never uses it: it makes a fresh private
// folder, leaves the planted entry and what it points at untouched, and keeps the fresh folder
// for the rest of the process.
TEST_F(RuntimeFolderTest, ForeignOrLooseFolderIsNeverUsed) {
    const fs::path victim = tmp_.path / "victim";
    struct Case {
        const char* name;
        std::function<void()> plant;
        bool needs_root;
    } cases[] = {
        {"a symbolic link to a folder of this user",
         [&] {
             fs::create_directory(victim);
             ::chmod(victim.c_str(), 0700);
             // The target itself has the right owner and mode, so only the link at the well-known
             // name gives this case away.
             fs::create_directory_symlink(victim, shared_name_);
         },
         false},
        {"a folder others can enter",
         [&] {
             fs::create_directory(shared_name_);
             ::chmod(shared_name_.c_str(), 0755);
         },
         false},
        {"a folder open to everyone",
         [&] {
             fs::create_directory(shared_name_);
             ::chmod(shared_name_.c_str(), 0777);
         },
         false},
        {"a plain file", [&] { std::ofstream(shared_name_) << "x"; }, false},
        {"a private folder of another user",
         [&] {
             fs::create_directory(shared_name_);
             ::chmod(shared_name_.c_str(), 0700);
             // The mode is already the accepted 0700, so the owner alone sets this folder apart.
             ASSERT_EQ(::chown(shared_name_.c_str(), 65534, 65534), 0);
         },
         true},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needs_root && ::geteuid() != 0) {
            // Moves on to the next case, since GTEST_SKIP would end the whole test.
            std::printf("skipped \"%s\": giving a folder to another user needs root\n", c.name);
            continue;
        }
        // Removing a link leaves its target in place, so victim has to be removed separately.
        fs::remove_all(shared_name_);
        fs::remove_all(victim);
        c.plant();
        // Taken with lstat, so for the link case the later comparison is about the link itself.
        struct stat before {};
        ASSERT_EQ(::lstat(shared_name_.c_str(), &before), 0);

        const RuntimePlaces places{std::nullopt, temp_};
        auto got = runtime_folder(places);
        ASSERT_TRUE(got) << got.error();
        EXPECT_NE(got->path, shared_name_);
        EXPECT_EQ(got->path.parent_path(), temp_);
        // The fresh name is the well-known one plus a dash and a suffix, for user 1000 something
        // beginning with velka-vpn-1000-.
        EXPECT_TRUE(
            got->path.filename().string().starts_with(shared_name_.filename().string() + "-"))
            << got->path;
        EXPECT_TRUE(private_folder_of_mine(got->path));
        EXPECT_NE(got->refused.find("is not a private folder of this user"), std::string::npos)
            << got->refused;

        struct stat after {};
        ASSERT_EQ(::lstat(shared_name_.c_str(), &after), 0);
        EXPECT_EQ(after.st_mode, before.st_mode);
        EXPECT_EQ(after.st_uid, before.st_uid);
        EXPECT_FALSE(fs::exists(victim / "tray"));

        auto again = runtime_folder(places);
        ASSERT_TRUE(again);
        EXPECT_EQ(again->path, got->path);  // one stand-in for the whole process
        auto tray = runtime_subfolder("tray", places);
        ASSERT_TRUE(tray) << tray.error();
        EXPECT_EQ(*tray, got->path / "tray");
    }
}

TEST_F(RuntimeFolderTest, SubfolderIsPrivateOrRefused) {
    const RuntimePlaces places{xdg_, temp_};
    // This call also creates the velka-vpn folder in which the cases below plant their entries.
    auto tray = runtime_subfolder("tray", places);
    ASSERT_TRUE(tray) << tray.error();
    EXPECT_EQ(*tray, xdg_ / "velka-vpn" / "tray");
    EXPECT_EQ(mode_of(*tray), 0700u);
    EXPECT_TRUE(runtime_subfolder("tray", places));  // an existing one is taken as it is

    struct Case {
        const char* name;
        std::function<void()> plant;
        const char* error;
    } cases[] = {
        {"a symbolic link",
         [&] { fs::create_directory_symlink(tmp_.path, xdg_ / "velka-vpn" / "speedtest"); },
         "is not a private folder of this user"},
        {"a folder others can enter",
         [&] {
             // With 0711 others can pass through the folder but not list it, and even that is
             // refused.
             fs::create_directory(xdg_ / "velka-vpn" / "speedtest");
             ::chmod((xdg_ / "velka-vpn" / "speedtest").c_str(), 0711);
         },
         "is not a private folder of this user"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // For the link case this removes only the link. Its target is tmp_.path, which holds
        // everything the test uses.
        fs::remove_all(xdg_ / "velka-vpn" / "speedtest");
        c.plant();
        auto got = runtime_subfolder("speedtest", places);
        ASSERT_FALSE(got);
        EXPECT_NE(got.error().find(c.error), std::string::npos) << got.error();
    }
    // Joined to the runtime folder, these would name the folder itself, its parent or a nested
    // path, not a direct child.
    for (const char* bad : {"", ".", "..", "a/b"}) {
        auto got = runtime_subfolder(bad, places);
        ASSERT_FALSE(got) << bad;
        EXPECT_TRUE(got.error().starts_with("not a runtime folder name")) << got.error();
    }
}

}  // namespace
}  // namespace velka::platform
