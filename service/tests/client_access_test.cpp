/*
 * Checks in two steps who may talk to the service: which user id is read from three environment
 * variables, then which peer ids an access rule built on such an id admits.
 */
#include "velka/service/client_access.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

namespace {

// A null pointer means the variable is unset, which differs from "", set but empty.
struct Env {
    const char* velka;
    const char* pkexec;
    const char* sudo;
    std::optional<velka::platform::UserId> expected;
};

void set_or_unset(const char* name, const char* value) {
    if (value)
        ::setenv(name, value, 1);
    else
        ::unsetenv(name);
}

TEST(ClientAccess, ServedUidComesFromTheFirstValidVariable) {
    // An invalid value is passed over, not fatal: with "" and "abc" first, 1002 still comes out.
    // 4294967295 is refused though it fits 32 bits, being uid_t's -1.
    const Env cases[] = {
        {nullptr, nullptr, nullptr, std::nullopt},
        {"1000", "1001", "1002", 1000},
        {nullptr, "1001", "1002", 1001},
        {nullptr, nullptr, "1002", 1002},
        {"", "abc", "1002", 1002},
        {"1000x", nullptr, nullptr, std::nullopt},
        {"-1", nullptr, nullptr, std::nullopt},
        {"4294967295", nullptr, nullptr, std::nullopt},
        {"99999999999", nullptr, nullptr, std::nullopt},
    };
    // Each row sets or clears all three, so neither the row before nor a sudo that started the
    // tests shows through.
    for (const auto& c : cases) {
        set_or_unset("VELKA_CLIENT_UID", c.velka);
        set_or_unset("PKEXEC_UID", c.pkexec);
        set_or_unset("SUDO_UID", c.sudo);
        EXPECT_EQ(velka::service::served_client_uid(), c.expected)
            << (c.velka ? c.velka : "-") << " " << (c.pkexec ? c.pkexec : "-");
    }
    for (const char* n : {"VELKA_CLIENT_UID", "PKEXEC_UID", "SUDO_UID"}) ::unsetenv(n);
}

// Uid 0 is admitted even with no served user.
TEST(ClientAccess, RootAndTheServedUserOnly) {
    const velka::service::PeerAccess none{std::nullopt};
    const velka::service::PeerAccess user{1000};
    EXPECT_TRUE(none.allows(0));
    EXPECT_FALSE(none.allows(1000));
    EXPECT_TRUE(user.allows(0));
    EXPECT_TRUE(user.allows(1000));
    EXPECT_FALSE(user.allows(65534));
}

}  // namespace
