/*
 * Seals and reopens data with a key file in a temporary folder, and checks what happens when the
 * data, the key or the key file's mode or owner is wrong. Opening then gives an absent value,
 * while sealing with a refused key file is an error. The key file is made on first use, so the
 * test that changes its mode and owner calls protect() beforehand.
 */
#include "velka/platform/data_protection.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "velka/test_support/temp_dir.hpp"

using namespace velka::platform;
namespace fs = std::filesystem;

namespace {

using velka::test::TempDir;

// st starts zeroed, so a path that cannot be read gives mode 0, which matches none of the expected
// modes.
mode_t mode_of(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 07777;
}

}  // namespace

TEST(DataProtection, RoundTripCreatesPrivateKey) {
    TempDir dir;
    const auto key = dir.path / "keys" / "data.key";
    auto p = make_data_protector(key);
    for (std::string_view plain : {std::string_view(""), std::string_view("config \0 bytes", 14)}) {
        auto sealed = p->protect(plain);
        ASSERT_TRUE(sealed) << sealed.error();
        EXPECT_EQ(sealed->find("config"), std::string::npos);
        EXPECT_EQ(p->unprotect(*sealed), std::string(plain));
    }
    EXPECT_EQ(mode_of(key), 0600u);
    EXPECT_EQ(mode_of(key.parent_path()), 0700u);
    EXPECT_EQ(fs::file_size(key), 32u);
}

TEST(DataProtection, DataThatDoesNotOpenReadsAsAbsent) {
    TempDir dir;
    auto p = make_data_protector(dir.path / "k" / "a.key");
    auto other = make_data_protector(dir.path / "k" / "b.key");
    const std::string sealed = *p->protect("secret");
    std::string flipped = sealed;
    flipped.back() ^= 1;
    struct Case {
        const char* what;
        std::string data;
        DataProtector* reader;
    } cases[] = {
        {"tampered", flipped, p.get()},
        {"truncated", sealed.substr(0, 20), p.get()},
        {"empty", "", p.get()},
        {"foreign key", sealed, other.get()},
    };
    // Otherwise the foreign reader could fail for lack of a key, not because its key differs.
    ASSERT_TRUE(other->protect("x"));  // makes the second key exist
    for (auto& c : cases) EXPECT_EQ(c.reader->unprotect(c.data), std::nullopt) << c.what;
}

TEST(DataProtection, UnsafeKeyFileIsRefused) {
    TempDir dir;
    const auto key = dir.path / "keys" / "data.key";
    auto p = make_data_protector(key);
    const std::string sealed = *p->protect("secret");

    // The same protector has already used this key, so a refusal now shows that the file is
    // checked again on later calls.
    ASSERT_EQ(::chmod(key.c_str(), 0644), 0);
    EXPECT_FALSE(p->protect("x"));
    EXPECT_EQ(p->unprotect(sealed), std::nullopt);
    ASSERT_EQ(::chmod(key.c_str(), 0600), 0);
    EXPECT_EQ(p->unprotect(sealed), "secret");

    if (::geteuid() != 0) GTEST_SKIP() << "changing a file's owner needs root";
    ASSERT_EQ(::chown(key.c_str(), 65534, 65534), 0);
    EXPECT_FALSE(p->protect("x"));
    EXPECT_EQ(p->unprotect(sealed), std::nullopt);
}

TEST(DataProtection, ConcurrentFirstUseAgreesOnOneKey) {
    TempDir dir;
    const auto key = dir.path / "keys" / "data.key";
    std::vector<std::string> sealed(8);
    std::vector<std::thread> threads;
    // Each thread has its own protector and writes only its own element, so they can agree only
    // through the key file, and the vector needs no lock.
    for (std::size_t i = 0; i < sealed.size(); ++i)
        threads.emplace_back(
            [&, i] { sealed[i] = make_data_protector(key)->protect("v").value(); });
    for (auto& t : threads) t.join();
    auto reader = make_data_protector(key);
    for (const auto& s : sealed) EXPECT_EQ(reader->unprotect(s), "v");
}
