// The sign-in that follows a registration, against an HTTPS test backend, with a store whose
// saves can fail.

#include "velka/core/account/session_setup.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "velka/test_support/backend_world.hpp"
#include "velka/test_support/memory_session_store.hpp"

namespace velka::core {
namespace {

using api::testing::kHostA;
using api::testing::origin_of;

// Holds one backend and one client for the whole test. The client is called directly here, without
// an app or a command table.
class SessionSetupTest : public api::testing::BackendWorld {
  protected:
    void SetUp() override {
        BackendWorld::SetUp();
        backend_ = start_backend();
        // The base URL names the test host, and the connect rule leads that host to the port of
        // the local backend. The backend must therefore be running before the client is built.
        api_ = client(origin_of(kHostA) + "/api/v1/velka",
                      {test::connect_to(kHostA, backend_->port())});
    }

    std::unique_ptr<test::TestBackend> backend_;
    api::ApiClient api_;
};

// The credential store and token slot of the client, in memory, with saves that can fail.
class FakeStore : public api::testing::MemorySessionStore<CheckedSessionStore> {
  public:
    // When set, saving the token fails with exactly this text, and the test expects the same text
    // as the result of the sign-in.
    std::optional<std::string> token_store_error;
    // A failure of this save is not expected to fail the sign-in, unlike one of the token.
    bool credentials_store_fails = false;

    std::expected<void, std::string> save_device_token_checked(std::string_view t) override {
        // Checked before the assignment, so a failed save leaves device_token as it was.
        if (token_store_error) return std::unexpected(*token_store_error);
        device_token = std::string(t);
        return {};
    }
    std::expected<void, std::string> save_credentials(const api::StoredLogin& l) override {
        if (credentials_store_fails) return std::unexpected("store locked");
        login = l;
        return {};
    }
};

// Checks what counts as failure: a refused password, a reply without a token or an unsaved token
// leaves the slot at "temporary", whereas an unsaved login still gives success with the new token
// in both places.
TEST_F(SessionSetupTest, SessionSetUpAfterSignUp) {
    const std::string auth_ok = R"({"deviceId":"d","token":"new-token","expiresInSec":3600})";
    struct Case {
        std::string_view what;
        test::Reply reply;
        std::optional<std::string> token_store_error;
        bool credentials_store_fails;
        // An empty string stands for success here, so a failure with an empty message would pass
        // as one.
        std::string expected;  // "" for success
        std::optional<std::string> slot;
        std::optional<std::string> device_token;
        bool login_stored;
    };
    const Case cases[] = {
        {"signed in", {.body = auth_ok}, std::nullopt, false, "", "new-token", "new-token", true},
        {"wrong password",
         {.status = 401, .body = ""},
         std::nullopt,
         false,
         "Неверный логин или пароль.",
         "temporary",
         std::nullopt,
         false},
        {"token store unavailable",
         {.body = auth_ok},
         "no keyring",
         false,
         "no keyring",
         "temporary",
         std::nullopt,
         false},
        {"login store unavailable",
         {.body = auth_ok},
         std::nullopt,
         true,
         "",
         "new-token",
         "new-token",
         false},
        {"reply without token",
         {.body = R"({"deviceId":"d","expiresInSec":1})"},
         std::nullopt,
         false,
         "Неожиданный ответ сервера.",
         "temporary",
         std::nullopt,
         false},
    };
    for (const Case& c : cases) {
        // The backend is shared by the cases; only the reply is replaced each time.
        backend_->on("POST", "/api/v1/velka/desktop/auth", c.reply);
        FakeStore store;
        // A token already in the slot, different from the one in the reply, shows whether the slot
        // was overwritten.
        store.slot = "temporary";
        store.token_store_error = c.token_store_error;
        store.credentials_store_fails = c.credentials_store_fails;
        auto result = login_and_store_session(api_, store, "user@example.com", "pw");
        EXPECT_EQ(result ? std::string() : result.error(), c.expected) << c.what;
        EXPECT_EQ(store.slot, c.slot) << c.what;
        EXPECT_EQ(store.device_token, c.device_token) << c.what;
        EXPECT_EQ(store.login.has_value(), c.login_stored) << c.what;
        // Requests of earlier cases are still in the list, so the last one is the one that belongs
        // to this case.
        const auto req = backend_->requests().back();
        EXPECT_EQ(req.body, R"({"deviceMaterial":"velka-windows-test","login":"user@example.com",)"
                            R"("password":"pw"})")
            << c.what;
        // Although the slot holds "temporary", the sign-in must not send it.
        EXPECT_FALSE(req.has_header("authorization")) << c.what;
    }
}

}  // namespace
}  // namespace velka::core
