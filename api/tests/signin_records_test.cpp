/*
 * Pins how the sign-in records are read from and written to JSON. Bodies go through json::decode,
 * either directly when the fields matter or through decode_error when only the outcome does. The
 * cases separate members that must be present from those with a default, and an absent member from
 * a null one. Where a full message is compared, its line and column are part of the expectation.
 */
#include <gtest/gtest.h>

#include "velka/api/records/signin.hpp"

namespace velka::api {
namespace {

// Decodes `body` as T; "" on success, else the reader's message.
template <class T>
std::string decode_error(std::string_view body) {
    auto r = json::decode<T>(body);
    // Success is an empty string, so a failure must carry a non-empty message to be told apart
    // from it.
    return r ? std::string() : r.error().message;
}

TEST(SigninRecords, DesktopAuthResponseNeedsItsThreeMembers) {
    // The unknown member `x` is skipped although it holds a nested value, and a null shmUserId is
    // accepted, but 3600.0 is refused for an integer even though its value is whole.
    const std::pair<std::string, std::string> cases[] = {
        {R"({"token":"t","deviceId":"d","expiresInSec":3600})", ""},
        {R"({"token":"t","deviceId":"d","expiresInSec":3600,"shmUserId":null,"x":[{}]})", ""},
        {R"({"token":"t","deviceId":"d"})", "missing field `expiresInSec`"},
        {R"({"deviceId":"d","expiresInSec":1})", "missing field `token`"},
        {R"({"token":"t","deviceId":"d","expiresInSec":3600.0})", "invalid type"},
        {R"({"token":"t","deviceId":"d","expiresInSec":"3600"})", "invalid type"},
        {R"({"token":null,"deviceId":"d","expiresInSec":1})", "invalid type: null"},
        {R"({"token":"a","token":"b","deviceId":"d","expiresInSec":1})", "duplicate field `token`"},
    };
    for (const auto& [body, error] : cases) {
        const std::string got = decode_error<DesktopAuthResponse>(body);
        if (error.empty()) {
            EXPECT_EQ(got, "") << body;
        } else {
            EXPECT_NE(got.find(error), std::string::npos) << body << " -> " << got;
        }
    }
    auto full = json::decode<DesktopAuthResponse>(
        R"({"deviceId":"d","token":"t","shmUserId":-7,"expiresInSec":5})");
    ASSERT_TRUE(full.has_value());
    EXPECT_EQ(full->shm_user_id, -7);
}

TEST(SigninRecords, LoginRequestAndStoredLoginAreWrittenCompactInOrder) {
    EXPECT_EQ(json::encode(LoginRequest{"dev", "a\"b", "p\n"}),
              R"({"deviceMaterial":"dev","login":"a\"b","password":"p\n"})");
    EXPECT_EQ(json::encode(StoredLogin{"l", "p"}), R"({"login":"l","password":"p"})");
}

TEST(SigninRecords, BrandingPublicResponseIsAllDefaulted) {
    auto empty = json::decode<BrandingPublicResponse>("{}");
    ASSERT_TRUE(empty.has_value());
    EXPECT_FALSE(empty->require_email_confirmation);
    EXPECT_EQ(empty->support_url, std::nullopt);
    auto flag = json::decode<BrandingPublicResponse>(R"({"requireEmailConfirmation":true})");
    ASSERT_TRUE(flag.has_value());
    EXPECT_TRUE(flag->require_email_confirmation);
    EXPECT_FALSE(flag->require_email_on_signup);
    // A default covers absence only; a value of the wrong type is still an error.
    EXPECT_NE(decode_error<BrandingPublicResponse>(R"({"tgSubscribers":5})"), "");
}

TEST(SigninRecords, TvPairingReplies) {
    for (const std::string_view body : {"{}", R"({"tvDeviceId":null})"}) {
        auto none = json::decode<TvPairConfirmResponse>(body);
        ASSERT_TRUE(none.has_value()) << body;
        EXPECT_EQ(none->tv_device_id, std::nullopt) << body;
    }
    auto paired = json::decode<TvPairConfirmResponse>(R"({"tvDeviceId":"tv-1"})");
    ASSERT_TRUE(paired.has_value());
    EXPECT_EQ(paired->tv_device_id, "tv-1");
    EXPECT_EQ(decode_error<TvPairConfirmResponse>(R"({"tvDeviceId":7})"),
              "invalid type: integer `7`, expected a string at line 1 column 15");

    auto init = json::decode<TvPairInitResponse>(R"({"tvJwt":"tmp"})");
    ASSERT_TRUE(init.has_value());
    EXPECT_EQ(init->code, "");
    EXPECT_EQ(init->tv_jwt, "tmp");
    // The missing member is reported at column 17, the closing brace, because only there is it
    // known that tvJwt will not follow.
    EXPECT_EQ(decode_error<TvPairInitResponse>(R"({"code":"123456"})"),
              "missing field `tvJwt` at line 1 column 17");
    // `code` may be left out, but null is not absence: it is refused at column 12, where the word
    // ends.
    EXPECT_EQ(decode_error<TvPairInitResponse>(R"({"code":null,"tvJwt":"t"})"),
              "invalid type: null, expected a string at line 1 column 12");
}

TEST(SigninRecords, ApiErrorBodyAcceptsOnlyStringsOrNull) {
    // The flag says whether decoding succeeds; a well-formed object in `details` is refused just
    // like text that is not JSON.
    const std::pair<std::string, bool> cases[] = {
        {"{}", true},
        {R"({"error":"x","hint":null,"details":null})", true},
        {R"({"error":"x","details":{"a":1}})", false},
        {R"({"error":5})", false},
        {"<html>", false},
        {"", false},
    };
    for (const auto& [body, ok] : cases) {
        EXPECT_EQ(decode_error<ApiErrorBody>(body).empty(), ok) << body;
    }
}

}  // namespace
}  // namespace velka::api
