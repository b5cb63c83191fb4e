/*
 * Runs the verifier against signatures from the test signer and, where it is installed, from the
 * minisign tool. The verify helper takes each signature through start, update and finish, and
 * key_of gets the key through the same parser the tests examine. Tables of cases name the expected
 * failure, so a refusal for the wrong reason fails too.
 */
#include "velka/minisign/minisign.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>

#include "velka/test_signer/test_signer.hpp"
#include "velka/test_support/temp_dir.hpp"

namespace velka::minisign {
namespace {

using test::SignForm;

// The default piece of 7 bytes does not divide the hash's 128-byte block, so pieces straddle block
// borders. An empty file leads to no update call at all, and finish then judges the hash of
// nothing.
std::expected<void, SignatureFailure> verify(const PublicKey& key, std::string_view signature,
                                             std::string_view file, std::size_t piece = 7) {
    auto verifier = Verifier::start(key, signature);
    if (!verifier) return std::unexpected(verifier.error());
    for (std::size_t at = 0; at < file.size(); at += piece) {
        const auto part = file.substr(at, piece);
        verifier->update(std::as_bytes(std::span(part.data(), part.size())));
    }
    return verifier->finish();
}

PublicKey key_of(const test::SigningKey& signing) {
    auto key = parse_public_key_base64(signing.public_base64());
    EXPECT_TRUE(key.has_value()) << key.error();
    // A fatal assertion cannot be used in a function that returns a value, so a failed parse is
    // recorded above and an empty key is returned.
    return key.value_or(PublicKey{});
}

// The lines of a signature file, to edit one of them.
std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Ends every line with a line feed, the last one too, so splitting and joining gives back a text
// that ended with one.
std::string join_lines(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
}

TEST(MinisignTest, AcceptsOnlyTheSignedFileUnderTheKey) {
    const auto signer = test::make_signing_key();
    const auto other = test::make_signing_key();
    const PublicKey key = key_of(signer);
    const std::string file = "a package body\n" + std::string(1000, 'x');
    std::string changed = file;
    // Byte 500 lies among the x's, which start at 15. Flipping its lowest bit makes it a 'y' and
    // keeps the length.
    changed[500] ^= 1;

    auto edited_comment = split_lines(test::sign_file(signer, file));
    // The prefix stays intact, so the file still parses and only the global signature can refuse
    // it.
    edited_comment[2] = "trusted comment: timestamp:1700000001\tfile:package.deb";

    using enum SignatureFailure;
    struct Case {
        const char* what;
        std::string signature;
        std::string file;
        std::optional<SignatureFailure> failure;  // nothing: accepted
    };
    // The "EE" row is Malformed because start looks at the algorithm before the key id and the
    // global signature. The last row has four lines with the right prefixes, so it gets as far as
    // the base64 check.
    const Case cases[] = {
        {"prehashed", test::sign_file(signer, file), file, std::nullopt},
        {"legacy", test::sign_file(signer, file, SignForm::Legacy), file, std::nullopt},
        {"empty file", test::sign_file(signer, ""), "", std::nullopt},
        {"one byte changed", test::sign_file(signer, file), changed, Mismatch},
        {"legacy, one byte changed", test::sign_file(signer, file, SignForm::Legacy), changed,
         Mismatch},
        {"one byte cut", test::sign_file(signer, file), file.substr(1), Mismatch},
        {"another key", test::sign_file(other, file), file, KeyMismatch},
        {"trusted comment edited", join_lines(edited_comment), file, Mismatch},
        {"unknown algorithm", test::sign_file(signer, file, SignForm::Prehashed, "c", "EE"), file,
         Malformed},
        {"empty", "", file, Malformed},
        {"not a signature", "untrusted comment: x\nnot base64!\ntrusted comment: y\nAAAA\n", file,
         Malformed},
    };
    for (const auto& c : cases) {
        const auto result = verify(key, c.signature, c.file);
        if (c.failure)
            EXPECT_EQ(result, std::unexpected(*c.failure)) << c.what;
        else
            EXPECT_TRUE(result.has_value()) << c.what;
    }
    EXPECT_EQ(failure_text(KeyMismatch), "ключ не совпадает");
    EXPECT_EQ(failure_text(Mismatch), "подпись не сходится");
    EXPECT_EQ(failure_text(Malformed), "повреждённая подпись");
}

TEST(MinisignTest, RefusesKeysThatAreNotMinisignKeys) {
    const auto signer = test::make_signing_key();
    EXPECT_TRUE(parse_public_key(signer.public_file).has_value());
    EXPECT_EQ(signer.public_base64().size(), 152u) << "the setting's documented length";
    // The rows fail at different steps: no lines at all, text that is not base64, a missing key
    // line, a key line of three bytes instead of 42, and a good key line under a wrong comment.
    for (const std::string& bad :
         {std::string(), std::string("not base64"), test::base64("untrusted comment: x\n"),
          test::base64("untrusted comment: x\nAAAA\n"),
          test::base64("no comment\n" + split_lines(signer.public_file)[1])})
        EXPECT_FALSE(parse_public_key_base64(bad).has_value()) << bad;
}

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Returns the raw status of std::system, of which the tests use only zero for success. Input comes
// from /dev/null, so a tool that reads standard input gets its end instead of waiting.
int run(const std::string& command) {
    return std::system((command + " >/dev/null 2>&1 </dev/null").c_str());
}

// Debian's minisign as an independent signer: its keys and both of its signature forms.
TEST(MinisignTest, VerifiesSignaturesOfTheMinisignTool) {
    if (run("command -v minisign") != 0) GTEST_SKIP() << "minisign is not installed";
    test::TempDir dir;
    const auto pub = dir.path / "key.pub", sec = dir.path / "key.sec", file = dir.path / "pkg";
    {
        // The inner block closes the stream, which writes out its buffer before minisign reads the
        // file.
        std::ofstream out(file, std::ios::binary);
        // 300003 bytes, which pieces of 4096 split into 73 full ones and a last one of 995.
        out << std::string(300000, 'p') << "end";
    }
    // -W makes a secret key without a password, so neither this nor the signing below has to ask
    // for one.
    ASSERT_EQ(run("minisign -G -W -p " + pub.string() + " -s " + sec.string()), 0);
    ASSERT_EQ(run("minisign -S -s " + sec.string() + " -m " + file.string() + " -x " +
                  (dir.path / "pkg.sig").string()),
              0);
    // -l asks for the legacy form, which sends verify down the path that keeps the whole file.
    ASSERT_EQ(run("minisign -S -l -s " + sec.string() + " -m " + file.string() + " -x " +
                  (dir.path / "pkg.legacy").string()),
              0);
    const auto key = parse_public_key(read_file(pub));
    ASSERT_TRUE(key.has_value()) << key.error();
    const std::string content = read_file(file);
    EXPECT_TRUE(verify(*key, read_file(dir.path / "pkg.sig"), content, 4096).has_value());
    EXPECT_TRUE(verify(*key, read_file(dir.path / "pkg.legacy"), content, 4096).has_value());
    // The signature file is untouched, so start succeeds and the extra byte is caught only in
    // finish.
    EXPECT_EQ(verify(*key, read_file(dir.path / "pkg.sig"), content + "x", 4096),
              std::unexpected(SignatureFailure::Mismatch));
}

}  // namespace
}  // namespace velka::minisign
