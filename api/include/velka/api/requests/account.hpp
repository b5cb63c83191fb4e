#pragma once

// The account: the settings the backend publishes before any sign-in, the creation of a new
// account, the reset of a forgotten password, and the signed-in account's record and services.

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "velka/api/client.hpp"
#include "velka/api/error.hpp"
#include "velka/api/records/signin.hpp"
#include "velka/api/records/subscription.hpp"

namespace velka::api {

// GET /branding-public without a bearer.
std::expected<BrandingPublicResponse, ApiError> api_branding_public(const ApiClient& api);

// POST /account/sign-up/request {"acceptedPolicy","acceptedTerms","email","password"}: asks the
// backend to e-mail a confirmation code. `token` is the registration's pairing token. Any 2xx is
// success.
std::expected<void, ApiError> api_sign_up_request(const ApiClient& api, std::string_view token,
                                                  std::string_view email, std::string_view password,
                                                  bool accepted_policy, bool accepted_terms);

// POST /account/sign-up, the body of the request above and "referrerId" when one is given:
// creates the account at once. Any 2xx is success.
std::expected<void, ApiError> api_sign_up(const ApiClient& api, std::string_view token,
                                          std::string_view email, std::string_view password,
                                          std::optional<std::int64_t> referrer_id,
                                          bool accepted_policy, bool accepted_terms);

// POST /account/sign-up/confirm {"code","email"} and "referrerId" when one is given: creates the
// account whose code was e-mailed. `token` is the registration's pairing token. Any 2xx is success.
std::expected<void, ApiError> api_sign_up_confirm(const ApiClient& api, std::string_view token,
                                                  std::string_view email, std::string_view code,
                                                  std::optional<std::int64_t> referrer_id);

// POST /account/password-reset/request {"email","mode":"code"} without a bearer: asks the backend
// to e-mail a reset code. Any 2xx is success.
std::expected<void, ApiError> api_password_reset_request(const ApiClient& api,
                                                         std::string_view email);

// POST /account/password-reset/confirm {"code","email","password"} without a bearer: sets the new
// password. Any 2xx is success.
std::expected<void, ApiError> api_password_reset_confirm(const ApiClient& api,
                                                         std::string_view email,
                                                         std::string_view code,
                                                         std::string_view new_password);

// GET /subscription with "prefer" (left out when empty), "userServiceId" and "fresh=1" when given.
std::expected<Subscription, ApiError> api_subscription(const ApiClient& api, std::string_view token,
                                                       std::optional<std::string_view> prefer,
                                                       std::optional<std::int64_t> user_service_id,
                                                       bool fresh);

// POST /service/delete {"userServiceId":N}. Any 2xx is success.
std::expected<void, ApiError> api_service_delete(const ApiClient& api, std::string_view token,
                                                 std::int64_t user_service_id);

}  // namespace velka::api
