#include "velka/core/local_files.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "temp_dir.hpp"
#include "velka/platform/credential_store.hpp"
#include "velka/platform/data_protection.hpp"

namespace velka::core {
namespace {

namespace fs = std::filesystem;

// What a writer killed between its temporary file and the rename leaves behind is gone at the
// next start, once it is a minute old; the files themselves, fresh temporaries of a writer that
// may still be running, and anything else stay.
TEST(LocalFiles, StartClearsWhatKilledWritersLeft) {
    testing::TempProductDir dir;
    const fs::path product = dir.product();
    const fs::path credentials = platform::default_credential_dir();
    const fs::path keys = platform::default_data_key_file().parent_path();
    struct Case {
        fs::path file;
        bool old;
        bool removed;
    } cases[] = {
        {product / ".settings.json.tmp-1f2e3d4c5b6a7988", true, true},
        {product / ".pending_feedback.json.tmp-0", true, true},
        {product / ".split.json.tmp-abcdef", true, true},
        {credentials / ".credentials.secret.tmp-9a8b7c6d5e4f3a2b", true, true},
        {keys / "data.key.Ab3XyZ", true, true},
        {keys / ".data.key.tmp-77", true, true},
        {product / ".settings.json.tmp-1f2e3d4c5b6a7989", false, false},  // a live writer's
        {keys / "data.key.Ab3XyQ", false, false},
        {product / "settings.json", true, false},
        {product / "pending_feedback.json.bad-1700000000000", true, false},
        {product / ".settings.json.tmp-", true, false},
        {product / ".settings.json.tmp-xyz", true, false},
        {product / ".tmp-12", true, false},
        {credentials / "credentials.secret", true, false},
        {keys / "data.key", true, false},
        {keys / "data.key.Ab3XyZ7", true, false},
        {keys / "data.key.Ab-XyZ", true, false},
    };
    for (const auto& c : cases) {
        fs::create_directories(c.file.parent_path());
        std::ofstream(c.file) << "x";
        if (c.old)
            fs::last_write_time(c.file, fs::file_time_type::clock::now() - std::chrono::minutes(2));
    }
    // A link with a leftover's name is none of the writer's: it and what it leads to stay.
    const fs::path target = dir.path / "elsewhere";
    std::ofstream(target) << "keep";
    fs::create_symlink(target, product / ".settings.json.tmp-12");

    clear_interrupted_writes();
    for (const auto& c : cases) EXPECT_EQ(fs::exists(c.file), !c.removed) << c.file;
    EXPECT_TRUE(fs::is_symlink(product / ".settings.json.tmp-12"));
    EXPECT_TRUE(fs::exists(target));
}

}  // namespace
}  // namespace velka::core
