/*
 * Builds a ready backend client from a brand's settings. The pins and trust anchors become a
 * certificate verifier, the verifier goes into the HTTP client, and the API base is cut into an
 * origin for the resolver and a path kept for building request URLs. A step that fails ends the
 * build with a Network error. The two helpers at the end pass on what the resolver answers.
 */
#include "velka/api/client.hpp"

#include "compiled_keys.hpp"

namespace velka::api {

SplitBase split_api_base(std::string_view api_base) {
    while (api_base.ends_with('/')) api_base.remove_suffix(1);
    auto scheme_end = api_base.find("://");
    if (scheme_end != std::string_view::npos) {
        auto slash = api_base.find('/', scheme_end + 3);
        if (slash != std::string_view::npos) {
            return {std::string(api_base.substr(0, slash)), std::string(api_base.substr(slash))};
        }
    }
    return {std::string(api_base), {}};
}

std::expected<ApiClient, ApiError> build_api_client(const common::BrandConfig& brand,
                                                    std::optional<std::filesystem::path> cache_path,
                                                    const ApiClientOptions& options) {
    // The pins apply to every origin, the signed list's included, so `pins.host` is not read.
    PinSet pins(brand.pins.spki.begin(), brand.pins.spki.end());
    std::shared_ptr<const SpkiPinnedVerifier> verifier;
    if (options.trust_anchors_pem.empty()) {
        verifier = build_pinned_verifier(std::move(pins));
    } else {
        auto custom = SpkiPinnedVerifier::create(options.trust_anchors_pem, std::move(pins));
        if (!custom) return std::unexpected(ApiError{ApiError::Network{custom.error()}});
        verifier = *custom;
    }
    auto http = HttpClient::create(std::move(verifier), options.http);
    if (!http) return std::unexpected(ApiError{ApiError::Network{http.error()}});

    SplitBase split = split_api_base(brand.api_base);
    return ApiClient{
        .base_path = std::move(split.base_path),
        .http = std::move(*http),
        .resolver = std::make_shared<Resolver>(split.origin, std::move(cache_path),
                                               options.endpoint_list_key_pem),
    };
}

std::vector<std::string> client_candidates(const ApiClient& api) {
    return api.resolver->candidates();
}

std::string client_current_base(const ApiClient& api) {
    return api.resolver->current_base();
}

}  // namespace velka::api
