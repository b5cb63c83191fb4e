#include "velka/api/pinning.hpp"

#include <gtest/gtest.h>

#include "velka/test_backend/pki.hpp"

namespace velka::api {
namespace {

TEST(SpkiPin, HashesTheSubjectPublicKeyInfo) {
    const test::Cert root = test::make_root("Pin Root");
    auto pin = spki_pin(root.der);
    ASSERT_TRUE(pin.has_value()) << pin.error();
    EXPECT_EQ(*pin, root.pin);  // computed independently by the test PKI
    EXPECT_EQ(pin->size(), 44u);
    EXPECT_TRUE(pin->ends_with("="));

    const std::vector<unsigned char> junk = {0x30, 0x03, 0x02, 0x01};
    auto bad = spki_pin(junk);
    ASSERT_FALSE(bad.has_value());
    EXPECT_TRUE(bad.error().starts_with("x509 parse: ")) << bad.error();
}

TEST(ChainMatchesPins, AnyCertificateMatchesAndUnparsableOnesAreSkipped) {
    const test::Chain chain = test::make_chain({"h.example"});
    const std::vector<unsigned char> junk = {0x01, 0x02};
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

}  // namespace
}  // namespace velka::api
