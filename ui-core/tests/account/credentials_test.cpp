/*
 * Checks how logins and the device token are kept in a credential store, how a device's
 * identifying text is read from a file, and what logout removes. Logins are stored as JSON text
 * and read back as an optional value, so a damaged entry looks the same as a missing one. The
 * session's credentials, the remembered login and the device token are separate entries, which
 * lets logout delete the first and the last and leave the remembered login. The tests use an
 * in-memory store and temporary folders.
 */
#include "velka/core/account/credentials.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "temp_dir.hpp"
#include "velka/core/app_state.hpp"
#include "velka/platform/testing/memory_credential_store.hpp"

using namespace velka::core;
using velka::platform::MemoryCredentialStore;

TEST(Credentials, StoredLoginsReadLeniently) {
    // An extra key, another key order or an empty login is accepted. A missing password, a numeric
    // login, an array or plain text gives no login instead of an error.
    struct {
        const char* stored;
        std::optional<velka::api::StoredLogin> expected;
    } cases[] = {
        {R"({"login":"a@b","password":"p","n":5})", velka::api::StoredLogin{"a@b", "p"}},
        {R"({"password":"p","login":""})", velka::api::StoredLogin{"", "p"}},
        {R"({"login":"a"})", std::nullopt},
        {R"({"login":5,"password":"p"})", std::nullopt},
        {"not json", std::nullopt},
        {R"(["a","p"])", std::nullopt},
    };
    for (auto& c : cases) {
        MemoryCredentialStore store;
        // The same text goes under both entry names, because the two loaders must judge it alike.
        ASSERT_TRUE(store.set("remember", c.stored));
        ASSERT_TRUE(store.set("credentials", c.stored));
        EXPECT_EQ(load_remembered_login(store), c.expected) << c.stored;
        EXPECT_EQ(load_credentials(store), c.expected) << c.stored;
    }
}

TEST(Credentials, SavesWriteCompactLoginsAndDeletesForgiveMissingEntries) {
    MemoryCredentialStore store;
    // The quote and the line break have to be escaped in the stored JSON, while the Cyrillic
    // letters are expected unescaped.
    ASSERT_TRUE(save_credentials(store, "user\"x", "пароль\n"));
    EXPECT_EQ(store.get("credentials").value(), R"({"login":"user\"x","password":"пароль\n"})");
    ASSERT_TRUE(save_remembered_login(store, "r", "s"));
    ASSERT_TRUE(save_device_token(store, "jwt"));
    EXPECT_EQ(load_device_token(store), "jwt");

    EXPECT_EQ(get_login_reply(store), R"("user\"x")");
    EXPECT_EQ(get_remembered_reply(store), R"({"login":"r","password":"s"})");

    for (int round = 0; round < 2; ++round) {  // deleting twice succeeds both times
        EXPECT_TRUE(delete_device_token(store));
        EXPECT_TRUE(delete_credentials(store));
        EXPECT_TRUE(delete_remembered_login(store));
    }
    EXPECT_EQ(load_device_token(store), std::nullopt);
    EXPECT_EQ(get_login_reply(store), "null");
    EXPECT_EQ(get_remembered_reply(store), "null");
}

TEST(Credentials, OverlongTokenIsRefusedWithTheLengthError) {
    MemoryCredentialStore store;
    // The limit is on the UTF-16 form. Each t takes one two-byte unit, so 1280 of them make 2560
    // bytes and still fit, and one more is refused.
    EXPECT_TRUE(save_device_token(store, std::string(1280, 't')));
    auto r = save_device_token(store, std::string(1281, 't'));
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message.find("password encoded as UTF-16"), std::string::npos);
    // A refused save must leave the earlier token in place.
    EXPECT_EQ(load_device_token(store), std::string(1280, 't'));
}

TEST(Credentials, DeviceMaterialFallsBackWhenTheMachineIdIsUnreadable) {
    velka::core::testing::TempDir dir;
    // The stream is a temporary that closes at the end of the statement, so the text is on disk
    // before device_material reads it.
    std::ofstream(dir.path / "machine-id") << "  4f1e0c2a9d3b4e5f8a7b6c5d4e3f2a1b \n";
    const auto id = device_material(dir.path / "machine-id");
    EXPECT_EQ(id.size(), 36u);
    EXPECT_EQ(device_material(dir.path / "machine-id"), id);  // stable between calls
    EXPECT_EQ(device_material(dir.path / "missing"), "velka-windows-unknown-machine");
    // An empty file can be read, so the result is empty text and not the fallback used for a
    // missing file.
    std::ofstream(dir.path / "empty") << "";
    EXPECT_EQ(device_material(dir.path / "empty"), "");
}

TEST(Credentials, LogoutClearsTheSessionButKeepsTheRememberedLogin) {
    // Declared first so that it is destroyed last, after the state built below.
    velka::core::testing::TempProductDir dir;
    // The test keeps its own share of the store, so it can look inside after logout has gone
    // through the state.
    auto store = std::make_shared<MemoryCredentialStore>();
    ASSERT_TRUE(save_device_token(*store, "jwt"));
    ASSERT_TRUE(save_credentials(*store, "u", "p"));
    ASSERT_TRUE(save_remembered_login(*store, "u", "p"));
    AppStateOptions options;
    options.credential_store = store;
    auto state = build_app_state(options);
    ASSERT_TRUE(state) << state.error();
    (*state)->registration_token_slot.set("pairing");
    for (int round = 0; round < 2; ++round) {  // also when nothing is left to delete
        EXPECT_EQ(logout(**state), "null");
        EXPECT_EQ((*state)->session_token_slot.get(), std::nullopt);
        EXPECT_EQ((*state)->registration_token_slot.get(), std::nullopt);
        EXPECT_EQ(load_device_token(*store), std::nullopt);
        EXPECT_EQ(load_credentials(*store), std::nullopt);
        // Checked in both rounds, since a repeated logout must not remove the remembered login
        // either.
        EXPECT_EQ(load_remembered_login(*store), (velka::api::StoredLogin{"u", "p"}));
    }
}
