#pragma once

// A small world for backend-client tests: a test PKI, HTTPS backends on loopback under made-up
// host names, a product folder in a fresh temporary directory and a client that trusts only the
// test root.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "velka/api/client.hpp"
#include "velka/common/log_store.hpp"
#include "velka/test_backend/backend.hpp"
#include "velka/test_backend/pki.hpp"
#include "velka/test_support/temp_dir.hpp"

namespace velka::api::testing {

inline const std::string kHostA = "api.velka-vpn.example";
inline const std::string kHostB = "b.velka-vpn.example";
inline const std::string kHostC = "c.velka-vpn.example";

inline std::string origin_of(const std::string& host) {
    return "https://" + host;
}

using velka::test::TempDir;

// One RSA key per test binary: generating it is the slowest step of the PKI.
inline const test::RsaKey& list_key() {
    static const test::RsaKey key = test::make_rsa_key();
    return key;
}

class BackendWorld : public ::testing::Test {
  protected:
    void SetUp() override {
        ::setenv("LOCALAPPDATA", home_.path.c_str(), 1);
        chain_ = test::make_chain({kHostA, kHostB, kHostC});
    }

    // A backend serving the standard leaf with its intermediate.
    std::unique_ptr<test::TestBackend> start_backend() {
        return std::make_unique<test::TestBackend>(chain_.leaf,
                                                   std::vector<test::Cert>{chain_.intermediate});
    }

    ApiClientOptions options(std::vector<std::string> connect_to) const {
        ApiClientOptions o;
        o.trust_anchors_pem = chain_.root.cert_pem;
        if (with_list_key_) o.endpoint_list_key_pem = list_key().public_pem;
        o.http.connect_to = std::move(connect_to);
        o.http.connect_timeout = std::chrono::milliseconds(3000);
        o.http.request_timeout = std::chrono::milliseconds(5000);
        return o;
    }

    common::BrandConfig brand(std::string api_base, std::vector<std::string> pins) const {
        common::BrandConfig b;
        b.brand = "velka";
        b.app_name = "Velka VPN";
        b.api_base = std::move(api_base);
        b.pins.host = kHostA;
        b.pins.spki = std::move(pins);
        return b;
    }

    std::filesystem::path resolver_file() const { return home_.path / "backend_resolver.json"; }

    ApiClient client(const std::string& api_base, std::vector<std::string> connect_to,
                     std::vector<std::string> pins = {}) {
        if (pins.empty()) pins = {chain_.intermediate.pin};
        auto built = build_api_client(brand(api_base, std::move(pins)), resolver_file(),
                                      options(std::move(connect_to)));
        EXPECT_TRUE(built.has_value());
        return *built;
    }

    std::string app_log() const { return common::read_log_tail("app", 1 << 20); }

    // A fresh folder per test; LOCALAPPDATA points at it so the app log lands there.
    TempDir home_;
    test::Chain chain_;
    // Generating the endpoint-list key is slow; only tests of the signed list ask for it.
    bool with_list_key_ = false;
};

}  // namespace velka::api::testing
