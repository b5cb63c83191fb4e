/*
 * Checks public key pins and the two certificate verifiers against certificates made at run time
 * by the test PKI. The first tests work on DER bytes alone: one computes a pin, the other searches
 * a list of certificates for a pinned one. The later tests convert the certificates to OpenSSL
 * objects in check() and ask a verifier about a leaf, the certificates sent with it and a host
 * name. A verifier reports a refusal as text, and the tables compare that text, so they also show
 * which check comes first.
 */
#include "velka/api/pinning.hpp"

#include <gtest/gtest.h>
#include <openssl/x509.h>

#include "velka/test_backend/pki.hpp"

namespace velka::api {
namespace {

TEST(SpkiPin, HashesTheSubjectPublicKeyInfo) {
    const test::Cert root = test::make_root("Pin Root");
    auto pin = spki_pin(root.der);
    ASSERT_TRUE(pin.has_value()) << pin.error();
    EXPECT_EQ(*pin, root.pin);  // computed independently by the test PKI
    // A 32-byte digest takes 44 Base64 characters: ten groups of three bytes give 40, and the last
    // two bytes give three more and one "=".
    EXPECT_EQ(pin->size(), 44u);
    EXPECT_TRUE(pin->ends_with("="));

    const std::vector<unsigned char> junk = {0x30, 0x03, 0x02, 0x01};
    auto bad = spki_pin(junk);
    // The fatal form is needed, because error() may be read only when the result holds no value.
    ASSERT_FALSE(bad.has_value());
    EXPECT_TRUE(bad.error().starts_with("x509 parse: ")) << bad.error();
}

TEST(ChainMatchesPins, AnyCertificateMatchesAndUnparsableOnesAreSkipped) {
    const test::Chain chain = test::make_chain({"h.example"});
    const std::vector<unsigned char> junk = {0x01, 0x02};
    // The same pin in the URL alphabet of Base64. A pin that contains neither "+" nor "/" comes
    // out unchanged and would match, which is why the last check runs only when the two texts
    // differ.
    std::string url_safe = chain.intermediate.pin;
    for (char& c : url_safe) {
        if (c == '+') c = '-';
        if (c == '/') c = '_';
    }
    struct Case {
        const char* name;
        std::vector<std::vector<unsigned char>> certs;
        PinSet pins;
        bool expected;
    };
    // "junk first" shows that the search goes on after bytes that do not parse. The row without
    // padding drops the final "=" and expects no match, so pins are compared as exact text and not
    // as decoded digests.
    const Case cases[] = {
        {"leaf pinned", {chain.leaf.der, chain.intermediate.der}, {chain.leaf.pin}, true},
        {"intermediate pinned",
         {chain.leaf.der, chain.intermediate.der},
         {chain.intermediate.pin},
         true},
        {"junk first", {junk, chain.intermediate.der}, {chain.intermediate.pin}, true},
        {"no pin matches", {chain.leaf.der}, {chain.root.pin}, false},
        {"empty pin set", {chain.leaf.der, chain.intermediate.der}, {}, false},
        {"pin without padding",
         {chain.leaf.der},
         {chain.leaf.pin.substr(0, chain.leaf.pin.size() - 1)},
         false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(chain_matches_pins(c.certs, c.pins), c.expected) << c.name;
    }
    if (url_safe != chain.intermediate.pin) {
        EXPECT_FALSE(chain_matches_pins(
            std::vector<std::vector<unsigned char>>{chain.intermediate.der}, PinSet{url_safe}));
    }
}

// Lets unique_ptr release a certificate with OpenSSL's own function instead of delete.
struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

X509Ptr from_der(const std::vector<unsigned char>& der) {
    // d2i_X509 moves the pointer it is given past the bytes it read, so it gets a local copy. It
    // returns null when parsing fails, and the result is then an empty pointer.
    const unsigned char* p = der.data();
    return X509Ptr(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

// `leaf` as a server sends it, with `sent` after it, checked for `host`.
std::expected<void, std::string> check(const CertVerifier& verifier, const test::Cert& leaf,
                                       const std::vector<test::Cert>& sent,
                                       const std::string& host) {
    // The leaf stays owned by this function. The others are released into the stack, which
    // sk_X509_pop_free later frees together with its elements, so they must not be kept in an
    // X509Ptr as well.
    X509Ptr end_entity = from_der(leaf.der);
    STACK_OF(X509)* intermediates = sk_X509_new_null();
    for (const auto& cert : sent) sk_X509_push(intermediates, from_der(cert.der).release());
    auto result = verifier.verify_server_cert(end_entity.get(), intermediates, host);
    sk_X509_pop_free(intermediates, X509_free);
    return result;
}

TEST(CertVerifiers, EachModeDecidesOnTheValidatedChain) {
    const std::string host = "h.example";
    const test::Chain chain = test::make_chain({host});
    // Made for the same host name by a separate make_chain call, so a refusal of its leaf comes
    // from the issuer and not from the name.
    const test::Chain stranger = test::make_chain({host});
    const test::Cert expired =
        test::issue(chain.intermediate, {.common_name = host,
                                         .dns_names = {host},
                                         .valid_from = std::chrono::hours(-48),
                                         .valid_to = std::chrono::hours(-24)});
    const test::Cert self_signed = test::make_root(host);

    auto web = WebPkiVerifier::create(chain.root.cert_pem);
    auto pinned = SpkiPinnedVerifier::create(chain.root.cert_pem, {chain.intermediate.pin});
    auto no_pins = SpkiPinnedVerifier::create(chain.root.cert_pem, {});
    // The table below dereferences all three results, so a failed creation has to stop the test
    // here. An empty pin set is no creation error.
    ASSERT_TRUE(web && pinned && no_pins);

    struct Case {
        const char* name;
        // A reference into the verifiers above, which therefore have to outlive the table. In
        // **web the first star opens the expected and the second the pointer.
        const CertVerifier& verifier;
        test::Cert leaf;
        std::vector<test::Cert> sent;
        std::string host;
        std::string error;  // empty: accepted
    };
    // The last two rows fix the order of checks: with nothing pinned, a valid chain fails with
    // "SPKI pin mismatch", but an expired leaf still reports its expiry, so the chain is validated
    // before the pins are compared.
    const std::vector<Case> cases = {
        {"web pki, valid", **web, chain.leaf, {chain.intermediate}, host, ""},
        {"web pki, wrong host",
         **web,
         chain.leaf,
         {chain.intermediate},
         "other.example",
         "hostname mismatch"},
        {"web pki, expired", **web, expired, {chain.intermediate}, host, "certificate has expired"},
        {"web pki, self-signed", **web, self_signed, {}, host, "self-signed certificate"},
        {"web pki, another CA",
         **web,
         stranger.leaf,
         {stranger.intermediate},
         host,
         "unable to get local issuer certificate"},
        {"web pki, no server name", **web, chain.leaf, {chain.intermediate}, "", "no server name"},
        {"pinned, pin in chain", **pinned, chain.leaf, {chain.intermediate}, host, ""},
        // An empty pin set is the pinned mode with nothing pinned, never "trust any".
        {"pinned, no pins", **no_pins, chain.leaf, {chain.intermediate}, host, "SPKI pin mismatch"},
        {"pinned, no pins, expired",
         **no_pins,
         expired,
         {chain.intermediate},
         host,
         "certificate has expired"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = check(c.verifier, c.leaf, c.sent, c.host);
        if (c.error.empty()) {
            EXPECT_TRUE(result.has_value()) << result.error();
        } else {
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error(), c.error);
        }
    }
}

TEST(CertVerifiers, WebPkiAnchorsAreTheCompiledRootsPlusExplicitExtras) {
    const std::string host = "h.example";
    const test::Chain chain = test::make_chain({host});
    const std::string broken_block =
        "-----BEGIN CERTIFICATE-----\nMIIBkTCB+wIJAK==\n-----END CERTIFICATE-----\n";

    // Without an extra text the test root is unknown, so a chain that is otherwise good ends at
    // its missing issuer. The same chain passes once the root is given as an extra.
    auto compiled = build_web_pki_verifier();
    ASSERT_TRUE(compiled.has_value()) << compiled.error();
    EXPECT_EQ(check(**compiled, chain.leaf, {chain.intermediate}, host).error(),
              "unable to get local issuer certificate");

    auto with_test_root = build_web_pki_verifier(chain.root.cert_pem);
    ASSERT_TRUE(with_test_root.has_value()) << with_test_root.error();
    EXPECT_TRUE(check(**with_test_root, chain.leaf, {chain.intermediate}, host).has_value());

    // An extra text that names no usable anchor is an error, not a quiet no-op.
    EXPECT_EQ(build_web_pki_verifier("not a certificate").error(), "no trust anchors");
    // One good anchor does not make up for a bad block after it: the whole text is refused. The
    // prefix "trust anchors: " tells this from "no trust anchors", the error for text with no
    // certificate at all.
    auto broken = build_web_pki_verifier(chain.root.cert_pem + broken_block);
    ASSERT_FALSE(broken.has_value());
    EXPECT_TRUE(broken.error().starts_with("trust anchors: ")) << broken.error();
}

}  // namespace
}  // namespace velka::api
