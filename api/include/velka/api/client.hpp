#pragma once

// The one backend client: pinned HTTPS transport, the fixed path prefix of every endpoint and the
// shared resolver of candidate origins. Copies are cheap and share transport and resolver.

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "velka/api/error.hpp"
#include "velka/api/http_client.hpp"
#include "velka/api/resolver.hpp"
#include "velka/common/branding.hpp"

namespace velka::api {

struct ApiClient {
    // The path of `api_base` without trailing '/', e.g. "/api/v1/velka"; may be empty.
    std::string base_path{};
    std::shared_ptr<HttpClient> http{};
    std::shared_ptr<Resolver> resolver{};
};

// What a build may replace; the defaults are the product's.
struct ApiClientOptions {
    HttpClientOptions http{};
    // Trust anchors as concatenated PEM certificates; empty: the compiled-in Web PKI roots.
    std::string trust_anchors_pem{};
    // Public key of the signed endpoint list; empty: the compiled-in key.
    std::string endpoint_list_key_pem{};
};

// Splits `api_base` into origin and path prefix: trailing '/' removed, the path starts at the
// first '/' after "://"; without "://" or without a path the whole text is the origin.
struct SplitBase {
    std::string origin{};
    std::string base_path{};
};
SplitBase split_api_base(std::string_view api_base);

// Builds the client from the branding record's `api_base` and pins. The only failure is
// `Network` with the transport's build error.
std::expected<ApiClient, ApiError> build_api_client(const common::BrandConfig& brand,
                                                    std::optional<std::filesystem::path> cache_path,
                                                    const ApiClientOptions& options = {});

// The resolver's candidate origins and current base, for callers outside the request frame.
std::vector<std::string> client_candidates(const ApiClient& api);
std::string client_current_base(const ApiClient& api);

}  // namespace velka::api
