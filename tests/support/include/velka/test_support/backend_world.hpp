#pragma once

// A small world for backend-client tests: a test PKI, HTTPS backends on loopback under made-up
// host names, a product folder in a fresh temporary directory and a client that trusts only the
// test root. Compiled once, into the velka_backend_world library.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "velka/api/client.hpp"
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
const test::RsaKey& list_key();

class BackendWorld : public ::testing::Test {
  protected:
    void SetUp() override;

    // A backend serving the standard leaf with its intermediate.
    std::unique_ptr<test::TestBackend> start_backend();

    ApiClientOptions options(std::vector<std::string> connect_to) const;

    common::BrandConfig brand(std::string api_base, std::vector<std::string> pins) const;

    std::filesystem::path resolver_file() const { return home_.path / "backend_resolver.json"; }

    ApiClient client(const std::string& api_base, std::vector<std::string> connect_to,
                     std::vector<std::string> pins = {});

    std::string app_log() const;

    // A fresh folder per test; LOCALAPPDATA points at it so the app log lands there.
    TempDir home_;
    test::Chain chain_;
    // Generating the endpoint-list key is slow; only tests of the signed list ask for it.
    bool with_list_key_ = false;
};

}  // namespace velka::api::testing
