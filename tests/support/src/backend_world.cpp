/*
 * Gives each test a certificate chain and makes both ends of the connection from it: the backend
 * presents the leaf with the intermediate, and the client trusts the root. SetUp has to run before
 * start_backend or client, as both read chain_. A client is put together from brand, options and
 * the resolver file in the test's own folder.
 */
#include "velka/test_support/backend_world.hpp"

#include <stdlib.h>

#include <chrono>
#include <utility>

#include "velka/common/log_store.hpp"

namespace velka::api::testing {

const test::RsaKey& list_key() {
    static const test::RsaKey key = test::make_rsa_key();
    return key;
}

void BackendWorld::SetUp() {
    ::setenv("LOCALAPPDATA", home_.path.c_str(), 1);
    chain_ = test::make_chain({kHostA, kHostB, kHostC});
}

std::unique_ptr<test::TestBackend> BackendWorld::start_backend() {
    return std::make_unique<test::TestBackend>(chain_.leaf,
                                               std::vector<test::Cert>{chain_.intermediate});
}

ApiClientOptions BackendWorld::options(std::vector<std::string> connect_to) const {
    ApiClientOptions o;
    o.trust_anchors_pem = chain_.root.cert_pem;
    // Read when the options are built, so a test sets with_list_key_ before it calls client.
    if (with_list_key_) o.endpoint_list_key_pem = list_key().public_pem;
    o.http.connect_to = std::move(connect_to);
    o.http.connect_timeout = std::chrono::milliseconds(3000);
    o.http.request_timeout = std::chrono::milliseconds(5000);
    return o;
}

common::BrandConfig BackendWorld::brand(std::string api_base, std::vector<std::string> pins) const {
    common::BrandConfig b;
    b.brand = "velka";
    b.app_name = "Velka VPN";
    b.api_base = std::move(api_base);
    b.pins.host = kHostA;
    b.pins.spki = std::move(pins);
    return b;
}

ApiClient BackendWorld::client(const std::string& api_base, std::vector<std::string> connect_to,
                               std::vector<std::string> pins) {
    // With no pins given, the chain's own intermediate is pinned, which the backend sends; brand
    // ties the pins to kHostA whatever host api_base names.
    if (pins.empty()) pins = {chain_.intermediate.pin};
    auto built = build_api_client(brand(api_base, std::move(pins)), resolver_file(),
                                  options(std::move(connect_to)));
    EXPECT_TRUE(built.has_value());
    return *built;
}

std::string BackendWorld::app_log() const {
    return common::read_log_tail("app", 1 << 20);
}

}  // namespace velka::api::testing
