// The account's commands through the real table, in process, with the in-memory credential store.

#include <gtest/gtest.h>

#include "test_commands.hpp"
#include "velka/core/account/credentials.hpp"

namespace velka::core {
namespace {

class AccountCommandsTest : public testing::CommandTest {};

// Follows the two stored logins through a logout. get_login reads the session's credentials and
// get_remembered the remembered entry, so the first goes back to null while the second stays.
TEST_F(AccountCommandsTest, LoginsAndSignOut) {
    EXPECT_EQ(call("get_login"), CommandResult("null"));
    EXPECT_EQ(call("get_remembered"), CommandResult("null"));
    ASSERT_TRUE(save_credentials(*t_.credentials, "me@x", "pw"));
    ASSERT_TRUE(save_remembered_login(*t_.credentials, "me@x", "pw"));
    ASSERT_TRUE(save_device_token(*t_.credentials, "jwt"));
    // The token is held in memory as well as in the store, and logout has to clear the memory slot
    // too.
    t_.state->session_token_slot.set("jwt");
    EXPECT_EQ(call("get_login"), CommandResult(R"("me@x")"));
    EXPECT_EQ(call("get_remembered"), CommandResult(R"({"login":"me@x","password":"pw"})"));
    EXPECT_EQ(call("logout"), CommandResult("null"));
    EXPECT_EQ(t_.state->session_token_slot.get(), std::nullopt);
    EXPECT_EQ(call("get_login"), CommandResult("null"));
    EXPECT_EQ(call("get_remembered"), CommandResult(R"({"login":"me@x","password":"pw"})"));
}

// Either a stored login or a session token is enough for true, so each is tried without the other.
TEST_F(AccountCommandsTest, AuthStateNeedsATokenOrStoredLogin) {
    EXPECT_EQ(call("auth_state"), CommandResult("false"));
    ASSERT_TRUE(save_credentials(*t_.credentials, "user@example.com", "pw").has_value());
    EXPECT_EQ(call("auth_state"), CommandResult("true")) << "no network call is needed";
    // Removes the stored login first; otherwise the last check would pass without the token.
    ASSERT_TRUE(delete_credentials(*t_.credentials).has_value());
    t_.state->session_token_slot.set("token");
    EXPECT_EQ(call("auth_state"), CommandResult("true"));
}

}  // namespace
}  // namespace velka::core
