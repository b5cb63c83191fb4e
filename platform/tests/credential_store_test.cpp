/*
 * Holds three credential stores, in memory, in encrypted files and behind the Secret Service, to
 * one contract by running the same checks through the CredentialStore interface. Those checks
 * expect their entries to be absent at first and leave some behind, so each run needs a store that
 * is still empty. The Secret Service tests have two roles: the outer process starts this same
 * program inside a private bus session, and the inner one does the checks and reports through its
 * exit status.
 */
#include "velka/platform/credential_store.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>

#include "velka/platform/process.hpp"
#include "velka/platform/testing/memory_credential_store.hpp"
#include "velka/test_support/temp_dir.hpp"

using namespace velka::platform;
namespace fs = std::filesystem;

namespace {

using velka::test::TempDir;

// Members are built in the order they stand, so the folder exists before the paths and the store
// that use it.
struct FileStoreFixture : ::testing::Test {
    TempDir dir;
    fs::path store_dir = dir.path / "credentials";
    std::shared_ptr<CredentialStore> file_store =
        make_file_credential_store(store_dir, make_data_protector(dir.path / "keys" / "k"));
    CredentialStore& store = *file_store;
};

// The result is ascii + 2 * astral UTF-16 units long but takes ascii + 4 * astral bytes: (1, 640)
// gives 1281 units in 2561 bytes.
std::string utf8_units(std::size_t ascii, std::size_t astral) {
    std::string s(ascii, 'a');
    for (std::size_t i = 0; i < astral; ++i) s += "\xF0\x9F\x98\x80";  // two UTF-16 units each
    return s;
}

// Every store keeps the same contract; the fake and the file store are checked alike.
void expect_store_contract(CredentialStore& store) {
    for (const char* entry : {"device-jwt", "remember", "credentials"}) {
        EXPECT_EQ(store.get(entry).error().kind, CredentialErrorKind::NoEntry) << entry;
        ASSERT_TRUE(store.set(entry, std::string("v-") + entry)) << entry;
        ASSERT_TRUE(store.set(entry, std::string("w-") + entry)) << entry;
        EXPECT_EQ(store.get(entry).value_or("?"), std::string("w-") + entry);
    }
    // The limit is 2560 bytes once the value is UTF-16, which is 1280 units. 640 astral characters
    // reach it exactly and one more ASCII letter passes it, though that is only 641 code points.
    // The last row checks that Cyrillic text and quotes come back unchanged.
    struct {
        std::string value;
        bool fits;
    } limits[] = {
        {utf8_units(1280, 0), true}, {utf8_units(1281, 0), false}, {utf8_units(0, 640), true},
        {utf8_units(1, 640), false}, {"пароль \"q\"", true},
    };
    for (auto& c : limits) {
        auto r = store.set("device-jwt", c.value);
        EXPECT_EQ(r.has_value(), c.fits) << c.value.size();
        if (!r) {
            EXPECT_EQ(r.error().kind, CredentialErrorKind::TooLong);
            EXPECT_EQ(r.error().message,
                      "Attribute 'password encoded as UTF-16' is longer than platform limit of "
                      "2560 chars");
        } else {
            EXPECT_EQ(store.get("device-jwt").value_or("?"), c.value);
        }
    }
    EXPECT_TRUE(store.remove("remember"));
    auto again = store.remove("remember");
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind, CredentialErrorKind::NoEntry);
    EXPECT_EQ(again.error().message, "No matching entry found in secure storage");
    EXPECT_EQ(store.get("credentials").value_or("?"), "w-credentials");
}

}  // namespace

TEST(CredentialErrors, TextsAreTheStoresOwn) {
    struct {
        CredentialError e;
        const char* text;
    } cases[] = {
        {platform_failure("Access is denied."),
         "Platform secure storage failure: Access is denied."},
        {no_storage_access("no bus"), "Couldn't access platform secure storage: no bus"},
        {no_entry(), "No matching entry found in secure storage"},
        {bad_encoding(), "Data is not UTF-8 encoded"},
        {too_long("target", 32767),
         "Attribute 'target' is longer than platform limit of 32767 chars"},
    };
    for (auto& c : cases) EXPECT_EQ(c.e.message, c.text);
}

TEST(MemoryCredentialStore, KeepsTheStoreContract) {
    MemoryCredentialStore store;
    expect_store_contract(store);
}

TEST_F(FileStoreFixture, KeepsTheStoreContractInPrivateFiles) {
    expect_store_contract(store);
    struct stat st {};
    ASSERT_EQ(::stat((store_dir / "device-jwt.secret").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(store_dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    std::ifstream in(store_dir / "credentials.secret", std::ios::binary);
    std::string raw((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(raw.find("w-credentials"), std::string::npos);  // never in clear
}

TEST_F(FileStoreFixture, TamperedMovedOrForeignFilesReadAsAbsent) {
    ASSERT_TRUE(store.set("device-jwt", "token"));
    ASSERT_TRUE(store.set("credentials", "{}"));
    // A file copied over another entry's name was sealed for that other entry.
    fs::copy_file(store_dir / "credentials.secret", store_dir / "remember.secret");
    EXPECT_EQ(store.get("remember").error().kind, CredentialErrorKind::NoEntry);

    {
        // Opening for both input and output keeps the old content, so only the last byte is
        // replaced and the length stays.
        std::fstream f(store_dir / "device-jwt.secret",
                       std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(-1, std::ios::end);
        f.put('\x55');
    }
    EXPECT_FALSE(store.get("device-jwt"));

    auto other_key =
        make_file_credential_store(store_dir, make_data_protector(dir.path / "keys" / "other"));
    EXPECT_FALSE(other_key->get("credentials"));
    // The failed read with the wrong key must not have deleted or rewritten the file: its own key
    // still opens it.
    EXPECT_EQ(store.get("credentials").value_or("?"), "{}");

    // The skip returns from the test, so this part stands last and the checks above run for any
    // user.
    if (::geteuid() != 0) GTEST_SKIP() << "changing a file's owner needs root";
    ASSERT_EQ(::chown((store_dir / "credentials.secret").c_str(), 65534, 65534), 0);
    // The bytes are unchanged and root can still read them, so the foreign owner alone makes the
    // read fail.
    EXPECT_FALSE(store.get("credentials"));
}

TEST_F(FileStoreFixture, EntryNamesCannotLeaveTheFolder) {
    for (const char* bad : {"../escape", "a/b", "", ".hidden"}) {
        EXPECT_FALSE(store.set(bad, "x")) << bad;
        EXPECT_FALSE(store.get(bad)) << bad;
    }
    EXPECT_FALSE(fs::exists(dir.path / "escape.secret"));
}

namespace {

// The Secret Service path runs inside a private session bus with its own keyring daemon: the
// test starts itself again under dbus-run-session with the marker variable set.
std::optional<ExitStatus> run_under_keyring(const char* test, const char* keyring_start) {
    TempDir home;
    SpawnOptions o;
    // sh -c takes the argument after the script as $0, so the quoted exec runs this test program
    // even if its path has spaces. The link is read in the parent, since inside the shell it would
    // name the shell. exec also makes the tests' exit status the shell's own.
    o.argv = {"/usr/bin/dbus-run-session",
              "--",
              "/bin/sh",
              "-c",
              std::string(keyring_start) + " >/dev/null && exec \"$0\" --gtest_filter=" + test,
              fs::read_symlink("/proc/self/exe").string()};
    o.extra_env = {{"VELKA_SECRET_SERVICE_CHILD", "1"},
                   {"HOME", home.path.string()},
                   {"XDG_DATA_HOME", home.path.string()},
                   {"XDG_RUNTIME_DIR", home.path.string()},
                   {"DISPLAY", ""}};
    o.own_process_group = true;
    o.die_with_parent = true;
    o.pipe_stdout = false;
    o.pipe_stderr = false;
    auto child = system_process_runner().spawn(o);
    // ASSERT macros need a void function, so a failure is recorded with EXPECT and handed on as
    // nullopt, at which the callers stop.
    EXPECT_TRUE(child) << child.error();
    if (!child) return std::nullopt;
    auto status = (*child)->wait();
    EXPECT_TRUE(status);
    if (!status) return std::nullopt;
    return *status;
}

bool keyring_tools_missing() {
    for (const char* tool : {"/usr/bin/dbus-run-session", "/usr/bin/gnome-keyring-daemon"})
        if (::access(tool, X_OK) != 0) return true;
    return false;
}

}  // namespace

TEST(SecretServiceCredentialStore, KeepsTheStoreContract) {
    // This branch has to come first: the inner process would otherwise start a further session of
    // its own, without end.
    if (std::getenv("VELKA_SECRET_SERVICE_CHILD") != nullptr) {
        auto store = make_system_credential_store();
        ASSERT_TRUE(store);
        expect_store_contract(*store);
        return;
    }
    if (keyring_tools_missing()) GTEST_SKIP() << "no dbus-run-session or gnome-keyring-daemon";
    // The daemon reads the password from standard input and, in an empty home, creates and unlocks
    // a login keyring with it, so writes can succeed.
    auto status =
        run_under_keyring("SecretServiceCredentialStore.KeepsTheStoreContract",
                          "printf pw | gnome-keyring-daemon --unlock --components=secrets");
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->success()) << status->describe();
}

// A keyring daemon that has no keyring yet (a session that never set one up) answers on the bus
// but cannot store: the client then keeps its secrets in the encrypted files instead.
TEST(SecretServiceCredentialStore, ADaemonWithoutAKeyringIsNotUsed) {
    if (std::getenv("VELKA_SECRET_SERVICE_CHILD") != nullptr) {
        EXPECT_EQ(make_system_credential_store(), nullptr);
        return;
    }
    if (keyring_tools_missing()) GTEST_SKIP() << "no dbus-run-session or gnome-keyring-daemon";
    // Nothing is unlocked and no password is given, so the empty home stays without a keyring.
    auto status = run_under_keyring("SecretServiceCredentialStore.ADaemonWithoutAKeyringIsNotUsed",
                                    "gnome-keyring-daemon --start --components=secrets");
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->success()) << status->describe();
}
