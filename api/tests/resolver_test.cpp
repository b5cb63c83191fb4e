/*
 * Exercises how a Resolver chooses its server origins and how signed endpoint lists are verified.
 * State starts as a small JSON file: the constructor loads it, filters the cached origins and the
 * last good one, and candidates() merges them with the built-in origin. Later calls such as
 * mark_good and apply_signed_endpoints change that state and write it back, so these tests compare
 * both the getters and the exact file text. Token checks run verify_endpoint_list against a fixed
 * time, while the apply test uses the real clock. File tests use their own temporary directory,
 * which keeps saved state from leaking between cases.
 */
#include "velka/api/resolver.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "velka/platform/atomic_file.hpp"
#include "velka/test_support/backend_world.hpp"

namespace velka::api {
namespace {

using testing::list_key;
using testing::TempDir;
using Strings = std::vector<std::string>;

// Written in normalized form, without a trailing slash, so it can be compared directly with what
// the resolver returns.
constexpr std::string_view kBuiltin = "https://api.example";

// A file that cannot be read becomes the text "<missing>", so one string comparison covers both
// the content and the absence of a file.
std::string read(const std::filesystem::path& p) {
    return platform::read_file(p, 1 << 20).value_or("<missing>");
}

// The temporary stream is destroyed at the end of the statement, which flushes and closes the file
// before a Resolver opens it. Binary mode prevents newline translation, so the bytes match the
// later exact comparison. The parent directory must already exist.
void write(const std::filesystem::path& p, std::string_view text) {
    std::ofstream(p, std::ios::binary) << text;
}

// Trailing slashes are stripped and the letter case of the host is kept, but the scheme must be
// lower-case https. A port, path, user part, underscore or non-ASCII letter gives nullopt rather
// than a repaired value.
TEST(NormalizeEndpoint, OnlyPlainHttpsHosts) {
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"https://a.example", "https://a.example"},
        {"https://a.example//", "https://a.example"},
        {"https://A-b.Example", "https://A-b.Example"},
        {"http://a.example", std::nullopt},
        {"HTTPS://a.example", std::nullopt},
        {"a.example", std::nullopt},
        {"https://", std::nullopt},
        {"https://a.example:8443", std::nullopt},
        {"https://a.example/api", std::nullopt},
        {"https://user@a.example", std::nullopt},
        {"https://a_b.example", std::nullopt},
        {"https://пример.рф", std::nullopt},
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(normalize_endpoint(text), expected) << text;
}

// Bad entries are dropped one by one, but a file that is malformed as a whole (duplicate key,
// wrong type, trailing text) loads as if it were empty. Construction must succeed either way,
// leaving the built-in origin usable.
TEST(Resolver, LoadsOnlyUsableEntries) {
    struct Case {
        const char* name;
        std::string file;  // empty: no file
        Strings endpoints;
        std::optional<std::string> last_good;
    };
    const Case cases[] = {
        {"no file", "", {}, std::nullopt},
        {"empty object", "{}", {}, std::nullopt},
        {"filtered entries",
         R"({"cached":["http://x.example","https://p.example:1","https://q.example/a",)"
         R"("https://u_v.example","https://ok.example/","https://ok.example"],"last_good":null})",
         {"https://ok.example"},
         std::nullopt},
        {"first five of seven",
         R"({"cached":["https://a1.x","https://a2.x","https://a3.x","https://a4.x","https://a5.x",)"
         R"("https://a6.x","https://a7.x"],"last_good":"https://a6.x"})",
         {"https://a1.x", "https://a2.x", "https://a3.x", "https://a4.x", "https://a5.x"},
         std::nullopt},
        {"last good is builtin",
         R"({"last_good":"https://api.example/"})",
         {},
         "https://api.example"},
        {"last good among entries",
         R"({"cached":["https://a.x"],"last_good":"https://a.x"})",
         {"https://a.x"},
         "https://a.x"},
        {"unknown last good",
         R"({"cached":["https://a.x"],"last_good":"https://b.x"})",
         {"https://a.x"},
         std::nullopt},
        {"extra keys ignored",
         R"({"cached":["https://a.x"],"other":{"deep":[1,2]}} )",
         {"https://a.x"},
         std::nullopt},
        {"duplicate key", R"({"cached":["https://a.x"],"cached":[]})", {}, std::nullopt},
        {"wrong type", R"({"cached":"https://a.x"})", {}, std::nullopt},
        {"trailing text", R"({"cached":["https://a.x"]} x)", {}, std::nullopt},
        {"not json", "garbage", {}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const auto file = dir.path / "backend_resolver.json";
        if (!c.file.empty()) write(file, c.file);
        // The extra slashes show that the constructor normalizes the built-in origin as well;
        // builtin() must return it without them.
        Resolver resolver(std::string(kBuiltin) + "//", file);
        EXPECT_EQ(resolver.builtin(), kBuiltin);
        EXPECT_EQ(resolver.endpoints(), c.endpoints);
        EXPECT_EQ(resolver.last_good(), c.last_good);
        // Loading never writes.
        EXPECT_EQ(read(file), c.file.empty() ? "<missing>" : c.file);
    }
}

// The order is last good, then built-in, then the cached list, and an origin that was already
// placed is skipped. With cached a, b and last good b, the result is b, built-in, a. Comparison is
// case-sensitive, so A.x and a.x both stay.
TEST(Resolver, CandidatesAreOrderedWithoutDuplicates) {
    struct Case {
        const char* name;
        std::string file;
        Strings candidates;
    };
    const Case cases[] = {
        {"builtin only", "{}", {"https://api.example"}},
        {"last good is builtin",
         R"({"cached":["https://a.x"],"last_good":"https://api.example"})",
         {"https://api.example", "https://a.x"}},
        {"last good first",
         R"({"cached":["https://a.x","https://b.x"],"last_good":"https://b.x"})",
         {"https://b.x", "https://api.example", "https://a.x"}},
        {"alternative equal to builtin",
         R"({"cached":["https://api.example","https://a.x"]})",
         {"https://api.example", "https://a.x"}},
        {"letter case counts",
         R"({"cached":["https://A.x","https://a.x"]})",
         {"https://api.example", "https://A.x", "https://a.x"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        write(dir.path / "r.json", c.file);
        Resolver resolver(kBuiltin, dir.path / "r.json");
        EXPECT_EQ(resolver.candidates(), c.candidates);
        // Requests start from the first candidate, so current_base() has to agree with the head of
        // the list. The built-in origin keeps that list from being empty.
        EXPECT_EQ(resolver.current_base(), c.candidates.front());
    }
}

// Saving happens when the normalized origin differs from the stored one; repeating the same
// origin, with or without slashes, must not touch the disk.
TEST(Resolver, MarkGoodSavesOnlyChanges) {
    TempDir dir;
    // The test does not create "sub", so the first save also has to create the missing parent
    // directory.
    const auto file = dir.path / "sub" / "backend_resolver.json";
    Resolver resolver(kBuiltin, file);
    resolver.mark_good("https://api.example///");
    EXPECT_EQ(read(file), R"({"cached":[],"last_good":"https://api.example"})");
    // With the file deleted, an unwanted save would be visible because the file would come back.
    // Both following calls normalize to the origin already stored, so it must stay absent.
    std::filesystem::remove(file);
    resolver.mark_good("https://api.example/");
    resolver.mark_good("https://api.example");
    EXPECT_FALSE(std::filesystem::exists(file));
    // An origin that is neither built in nor cached is accepted for the running resolver and
    // becomes the current base at once.
    resolver.mark_good("https://other.example");
    EXPECT_EQ(resolver.current_base(), "https://other.example");
    EXPECT_EQ(read(file), R"({"cached":[],"last_good":"https://other.example"})");

    // The next start drops a last good origin that is neither built in nor listed.
    Resolver again(kBuiltin, file);
    EXPECT_EQ(again.last_good(), std::nullopt);
}

// ---- signed endpoint list ----

const auto kNow = std::chrono::system_clock::from_time_t(1'800'000'000);
const std::string kRs256 = R"({"alg":"RS256","typ":"JWT"})";

// Builds the payload by joining raw JSON text, which lets cases inject repeated keys or wrong
// types that a JSON writer might not produce. The extra members come first and must not be empty
// when endpoints are given, or the object would begin with a comma. The default expiry is 3600
// seconds after kNow.
std::string claims(std::string endpoints, std::string extra = R"("exp":1800003600)") {
    return "{" + extra + (endpoints.empty() ? "" : ",\"endpoints\":" + endpoints) + "}";
}

// The header text is passed on unchanged, so a case can claim another algorithm while still
// carrying a signature made with the list key.
std::string sign(const std::string& header, const std::string& payload) {
    return test::sign_jwt_rs256(header, payload, list_key().private_pem);
}

// Checks acceptance alone; the content of an accepted list is covered by the next test. Most cases
// vary one property of the valid token, so a failure points to the rule that changed.
TEST(VerifyEndpointList, AcceptsOnlyValidRs256Tokens) {
    const std::string list = R"([{"host":"a.x"}])";
    const std::string other_key = test::make_rsa_key().private_pem;
    const std::string good = sign(kRs256, claims(list));
    // The final dot keeps the token at three parts with an empty signature, so it is not refused
    // merely for its part count.
    const std::string unsigned_token =
        test::base64url(R"({"alg":"none"})") + "." + test::base64url(claims(list)) + ".";
    // Changes one character inside the signature. The last base64url character may carry unused
    // bits, so altering that one could decode to the same bytes; a position further in changes the
    // signature for certain.
    std::string tampered = good;
    tampered[tampered.size() - 5] = tampered[tampered.size() - 5] == 'A' ? 'B' : 'A';

    struct Case {
        const char* name;
        std::string token;
        bool accepted;
    };
    // The algorithm must come from the verifier, not the header: otherwise the HS256 case would
    // pass with the public key as its shared secret. Expiry is inclusive after rounding:
    // 1800000000 equals kNow and passes, 1799999999.6 rounds to it and passes, 1799999999 fails. A
    // string or string-array aud is refused, while a numeric aud and a future nbf do not block
    // acceptance. One malformed entry rejects the whole token.
    const Case cases[] = {
        {"valid", good, true},
        {"alg none", unsigned_token, false},
        {"alg none signed anyway", sign(R"({"alg":"none"})", claims(list)), false},
        {"HS256 with the public key as secret",
         test::sign_jwt_hs256(R"({"alg":"HS256"})", claims(list), list_key().public_pem), false},
        {"RS512 header", sign(R"({"alg":"RS512"})", claims(list)), false},
        {"other key", test::sign_jwt_rs256(kRs256, claims(list), other_key), false},
        {"tampered signature", tampered, false},
        {"expired one second", sign(kRs256, claims(list, R"("exp":1799999999)")), false},
        {"exp is now", sign(kRs256, claims(list, R"("exp":1800000000)")), true},
        {"exp fraction rounds up", sign(kRs256, claims(list, R"("exp":1799999999.6)")), true},
        {"no exp", sign(kRs256, claims(list, R"("iat":1)")), false},
        {"exp as string", sign(kRs256, claims(list, R"("exp":"1800003600")")), false},
        {"aud string", sign(kRs256, claims(list, R"("exp":1800003600,"aud":"x")")), false},
        {"aud strings", sign(kRs256, claims(list, R"("exp":1800003600,"aud":["x"])")), false},
        {"aud number", sign(kRs256, claims(list, R"("exp":1800003600,"aud":5)")), true},
        {"nbf in future", sign(kRs256, claims(list, R"("exp":1800003600,"nbf":1900000000)")), true},
        {"entry without host", sign(kRs256, claims(R"([{"scheme":"https"}])")), false},
        {"fractional priority", sign(kRs256, claims(R"([{"host":"a.x","priority":1.5}])")), false},
        {"repeated key", sign(kRs256, claims(R"([{"host":"a.x","host":"b.x"}])")), false},
        {"two parts", good.substr(0, good.rfind('.')), false},
        {"padding", good + "=", false},
        {"garbage", "a.b.c", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(verify_endpoint_list(c.token, list_key().public_pem, kNow).has_value(),
                  c.accepted)
            << c.name;
    }
}

// Entries with an unsuitable host or scheme are skipped here without failing the token, unlike a
// missing host or a fractional priority. A token without an endpoints member is valid and yields
// an empty list.
TEST(VerifyEndpointList, SortsFiltersAndCapsTheList) {
    struct Case {
        const char* name;
        std::string endpoints;  // empty: no member
        Strings expected;
    };
    // Lower priority comes first and a missing one counts as 100, so c.x and d.x tie and keep
    // their input order. The scheme match is case-sensitive, and a missing scheme passes.
    // Duplicates must go before the cap of five: cutting first would leave h1, h2, h2, h3, h4 and
    // lose h5.
    const Case cases[] = {
        {"no list", "", {}},
        {"priorities, default 100, stable",
         R"([{"host":"c.x"},{"host":"a.x","priority":5},{"host":"n.x","priority":-1},)"
         R"({"host":"d.x","priority":100}])",
         {"https://n.x", "https://a.x", "https://c.x", "https://d.x"}},
        {"scheme filter",
         R"([{"host":"a.x","scheme":"HTTPS"},{"host":"b.x","scheme":"http"},)"
         R"({"host":"c.x","scheme":"https"}])",
         {"https://c.x"}},
        {"host filter",
         R"([{"host":""},{"host":"a_b.x"},{"host":"a.x:1"},{"host":"a.x/p"},{"host":"Ok.x"}])",
         {"https://Ok.x"}},
        {"five lowest of eight, duplicates once",
         R"([{"host":"h8.x","priority":8},{"host":"h1.x","priority":1},{"host":"h1.x"},)"
         R"({"host":"h2.x","priority":2},{"host":"h2.x","priority":2},{"host":"h3.x","priority":3},)"
         R"({"host":"h4.x","priority":4},{"host":"h5.x","priority":5},{"host":"h6.x","priority":6}])",
         {"https://h1.x", "https://h2.x", "https://h3.x", "https://h4.x", "https://h5.x"}},
    };
    for (const auto& c : cases) {
        auto list =
            verify_endpoint_list(sign(kRs256, claims(c.endpoints)), list_key().public_pem, kNow);
        ASSERT_TRUE(list.has_value()) << c.name;
        EXPECT_EQ(*list, c.expected) << c.name;
    }
}

// A verified token replaces the cached list instead of merging with it, and the result is saved at
// once. The last good origin is left alone.
TEST(Resolver, ApplySignedEndpointsReplacesTheListAndSaves) {
    TempDir dir;
    const auto file = dir.path / "backend_resolver.json";
    write(file, R"({"cached":["https://old.x"],"last_good":"https://old.x"})");
    Resolver resolver(kBuiltin, file, list_key().public_pem);
    // apply_signed_endpoints takes no time argument, so the expiry is set an hour past the real
    // clock; the fixed kNow would not do here.
    const auto exp = std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count() +
                                    3600);

    // A refused token must leave the previous list in place, so a bad download cannot empty it.
    EXPECT_FALSE(resolver.apply_signed_endpoints("not.a.token"));
    EXPECT_EQ(resolver.endpoints(), Strings{"https://old.x"});

    ASSERT_TRUE(resolver.apply_signed_endpoints(
        sign(kRs256, claims(R"([{"host":"new.x"}])", "\"exp\":" + exp))));
    EXPECT_EQ(resolver.endpoints(), Strings{"https://new.x"});
    EXPECT_EQ(resolver.last_good(), "https://old.x");  // kept although no longer listed
    EXPECT_EQ(read(file), R"({"cached":["https://new.x"],"last_good":"https://old.x"})");

    // A valid token without endpoints still succeeds and clears the cached list, which differs
    // from a refused token.
    ASSERT_TRUE(resolver.apply_signed_endpoints(sign(kRs256, claims("", "\"exp\":" + exp))));
    EXPECT_EQ(read(file), R"({"cached":[],"last_good":"https://old.x"})");
}

// Checks the PEM framing only, without parsing the key. The ending is exact, so a newline after
// the END line would fail.
TEST(Resolver, CompiledKeyIsAnRsaPublicKeyPem) {
    const std::string_view key = compiled_endpoint_list_key();
    EXPECT_TRUE(key.starts_with("-----BEGIN PUBLIC KEY-----\n"));
    EXPECT_TRUE(key.ends_with("-----END PUBLIC KEY-----"));
}

}  // namespace
}  // namespace velka::api
