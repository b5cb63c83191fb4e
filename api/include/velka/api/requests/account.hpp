#pragma once

// The account's settings that the backend publishes before any sign-in.

#include <expected>

#include "velka/api/client.hpp"
#include "velka/api/error.hpp"
#include "velka/api/records/signin.hpp"

namespace velka::api {

// GET /branding-public without a bearer.
std::expected<BrandingPublicResponse, ApiError> api_branding_public(const ApiClient& api);

}  // namespace velka::api
