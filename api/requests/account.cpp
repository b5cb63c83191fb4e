#include "velka/api/requests/account.hpp"

#include "velka/api/request_frame.hpp"

namespace velka::api {

std::expected<BrandingPublicResponse, ApiError> api_branding_public(const ApiClient& api) {
    return fetch<BrandingPublicResponse>(api, get_request("/branding-public", kNoBearer));
}

}  // namespace velka::api
