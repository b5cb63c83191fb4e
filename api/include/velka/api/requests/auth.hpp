#pragma once

// Signing devices in and out: this device's sign-in requests (a login and password, or a sign-in
// link's token), its sign-out, and the pairing of a device by a code: a device asks for a pairing
// code and token, and the signed-in user confirms the code a TV shows.

#include <expected>
#include <string>
#include <string_view>

#include "velka/api/client.hpp"
#include "velka/api/error.hpp"
#include "velka/api/records/signin.hpp"

namespace velka::api {

// POST /desktop/auth {"deviceMaterial","login","password"} without a bearer.
std::expected<DesktopAuthResponse, ApiError> api_desktop_auth(const ApiClient& api,
                                                              std::string_view login,
                                                              std::string_view password,
                                                              std::string_view device_material);

// POST /desktop/auth/exchange {"deviceMaterial","token"} without a bearer: the token a sign-in
// link brought, traded for a session.
std::expected<DesktopAuthResponse, ApiError> api_desktop_auth_exchange(
    const ApiClient& api, std::string_view link_token, std::string_view device_material);

// POST /account/sign-out {} with the session's bearer. Any 2xx is success.
std::expected<void, ApiError> api_account_sign_out(const ApiClient& api, std::string_view token);

// POST /tv/pair/init {"tvDeviceId":...} without a bearer.
std::expected<TvPairInitResponse, ApiError> api_tv_pair_init(const ApiClient& api,
                                                             std::string_view device_id);

// POST /tv/pair/confirm {"code":...}, the code sent exactly as typed.
std::expected<TvPairConfirmResponse, ApiError> api_tv_pair_confirm(const ApiClient& api,
                                                                   std::string_view token,
                                                                   std::string_view code);

}  // namespace velka::api
