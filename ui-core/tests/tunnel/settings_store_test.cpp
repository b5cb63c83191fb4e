/*
 * Exercises the settings file on disk from both ends: text written by hand goes through
 * load_settings, and values passed to save_settings are read back as text and as Settings. Content
 * that does not parse into valid settings yields the defaults as a whole, while a path that exists
 * but cannot be read yields an error. A failed save must leave what was there before. The store's
 * functions take no path, so the tests prepare and inspect the same settings_path() the store
 * uses.
 */
#include "velka/core/tunnel/settings_store.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>

#include "temp_dir.hpp"
#include "velka/core/local_files.hpp"
#include "velka/platform/atomic_file.hpp"

namespace velka::core {
namespace {

class SettingsStoreTest : public ::testing::Test {
  protected:
    // GoogleTest builds a new fixture for each test, so this is set up before the body runs and
    // torn down after it.
    testing::TempProductDir dir_;
};

TEST_F(SettingsStoreTest, ReadsWhatTheFileHolds) {
    using S = Settings;
    struct Case {
        std::optional<std::string> file;  // nothing: no file
        S expected;
    };
    const S defaults{};
    // One bad member discards the good ones too: with "wg_mtu":"1400" the kill_switch:true beside
    // it is lost. The numbers are unsigned 32-bit, so 4294967295 loads and 4294967296 does not.
    // Unknown members are skipped, and null is accepted for the two optional numbers but not for
    // kill_switch.
    const Case cases[] = {
        {std::nullopt, defaults},
        {R"({"kill_switch":true})", {true, std::nullopt, std::nullopt}},
        {R"({"wg_keepalive":25,"extra":[1,{"a":2}],"kill_switch":true,"wg_mtu":1400})",
         {true, 1400u, 25u}},
        {" {\"wg_mtu\":null,\"wg_keepalive\":4294967295}\n", {false, std::nullopt, 4294967295u}},
        {"", defaults},
        {"not json", defaults},
        {"[]", defaults},
        {R"({"kill_switch":true,"wg_mtu":"1400"})", defaults},
        {R"({"kill_switch":true,"wg_mtu":-5})", defaults},
        {R"({"kill_switch":true,"wg_mtu":1400.0})", defaults},
        {R"({"kill_switch":true,"wg_mtu":4294967296})", defaults},
        {R"({"kill_switch":1})", defaults},
        {R"({"kill_switch":null})", defaults},
        {R"({"kill_switch":true,"kill_switch":true})", defaults},
        {R"({"kill_switch":true} x)", defaults},
        {R"({"kill_switch":true,"x":"\xff"})", defaults},
        {"\xEF\xBB\xBF{\"kill_switch\":true}", defaults},
    };
    for (const auto& c : cases) {
        std::filesystem::remove(settings_path());
        if (c.file) {
            ASSERT_TRUE(platform::write_file_atomic(settings_path(), *c.file).has_value());
        }
        EXPECT_EQ(load_settings(), c.expected) << c.file.value_or("<no file>");
    }
}

TEST_F(SettingsStoreTest, SaveWritesTheFixedCompactForm) {
    ASSERT_TRUE(
        platform::write_file_atomic(settings_path(), R"({"x":1,"kill_switch":false})").has_value());
    // The save replaces the file instead of merging into it: the old "x" is gone, and an empty
    // optional is written as null.
    ASSERT_TRUE(save_settings({true, 1280u, std::nullopt}).has_value());
    EXPECT_EQ(platform::read_file(settings_path(), 1024),
              R"({"kill_switch":true,"wg_mtu":1280,"wg_keepalive":null})");
    EXPECT_EQ(load_settings(), (Settings{true, 1280u, std::nullopt}));
    // Only the renamed file is left in the folder.
    int files = 0;
    for (const auto& e : std::filesystem::directory_iterator(local_dir()))
        files += e.is_regular_file();
    EXPECT_EQ(files, 1);
}

TEST_F(SettingsStoreTest, FailedSaveKeepsTheOldFile) {
    // A folder with something in it stands where the file belongs, so a finished file cannot be
    // renamed over it.
    std::filesystem::create_directories(local_dir() / "settings.json" / "busy");
    auto saved = save_settings({true, std::nullopt, std::nullopt});
    ASSERT_FALSE(saved.has_value());
    EXPECT_NE(saved.error().find("os error"), std::string::npos) << saved.error();
    EXPECT_TRUE(std::filesystem::is_directory(local_dir() / "settings.json" / "busy"));
}

// A settings file that is there but cannot be read is an error, never the defaults: read as the
// defaults it would turn a kill switch the user turned on off without a word.
TEST_F(SettingsStoreTest, UnreadableFileIsAnErrorNotTheDefaults) {
    namespace fs = std::filesystem;
    struct Case {
        const char* name;
        std::function<void()> make;
        std::string error;
        bool needs_non_root = false;
    } cases[] = {
        {"a folder in its place", [] { fs::create_directories(settings_path() / "x"); },
         "settings.json: not a regular file"},
        {"a link that leads to itself",
         [] { fs::create_symlink(settings_path(), settings_path()); },
         "settings.json: Too many levels of symbolic links (os error 40)"},
        {"far larger than any settings",
         [] {
             // The padding is valid JSON whitespace, so size alone can be the reason for refusal:
             // 20 + 1048576 bytes against 65536.
             ASSERT_TRUE(platform::write_file_atomic(
                 settings_path(), R"({"kill_switch":true})" + std::string(1 << 20, ' ')));
         },
         "settings.json: larger than 65536 bytes"},
        {"no permission to read",
         [] {
             ASSERT_TRUE(platform::write_file_atomic(settings_path(), R"({"kill_switch":true})"));
             fs::permissions(settings_path(), fs::perms::none);
         },
         "settings.json: Permission denied (os error 13)", true},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needs_non_root && ::geteuid() == 0) {
            std::printf("skipped \"%s\": root reads every file\n", c.name);
            continue;
        }
        // Clears the previous case's obstacle, which may be a folder, and removes a link itself
        // without following it.
        fs::remove_all(settings_path());
        c.make();
        auto got = load_settings();
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error(), c.error);
    }
}

}  // namespace
}  // namespace velka::core
