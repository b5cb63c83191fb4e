/*
 * Signs a user in by password or link token, signs out, and pairs a TV with an account. Both
 * sign-in routes send device material and return the same DesktopAuthResponse, so a caller can
 * treat their results alike. Pairing takes two calls: the init call sends a device id without a
 * bearer, and the confirm call sends a code with the token of a signed-in account.
 */
#include "velka/api/requests/auth.hpp"

#include "velka/api/records/request_bodies.hpp"
#include "velka/api/request_frame.hpp"

namespace velka::api {

namespace {

struct TvPairInitBody {
    std::string tv_device_id;

    static constexpr std::string_view json_name = "TvPairInitBody";
    static constexpr auto json_fields =
        std::make_tuple(json::field("tvDeviceId", &TvPairInitBody::tv_device_id));
};

// Keys in ascending order.
struct ExchangeBody {
    // Filled by position below, with the device material first; both members are strings, so a
    // swap would compile.
    std::string device_material;
    std::string token;

    static constexpr std::string_view json_name = "ExchangeBody";
    static constexpr auto json_fields =
        std::make_tuple(json::field("deviceMaterial", &ExchangeBody::device_material),
                        json::field("token", &ExchangeBody::token));
};

}  // namespace

std::expected<DesktopAuthResponse, ApiError> api_desktop_auth(const ApiClient& api,
                                                              std::string_view login,
                                                              std::string_view password,
                                                              std::string_view device_material) {
    // LoginRequest takes the device material first, then login and password, unlike the parameter
    // order of this function.
    const LoginRequest body{std::string(device_material), std::string(login),
                            std::string(password)};
    return fetch<DesktopAuthResponse>(api,
                                      post_request("/desktop/auth", kNoBearer, json::encode(body)));
}

std::expected<DesktopAuthResponse, ApiError> api_desktop_auth_exchange(
    const ApiClient& api, std::string_view link_token, std::string_view device_material) {
    // The link token is sent in the body under "token", not as the bearer, since no session exists
    // until the exchange succeeds.
    const ExchangeBody body{std::string(device_material), std::string(link_token)};
    return fetch<DesktopAuthResponse>(
        api, post_request("/desktop/auth/exchange", kNoBearer, json::encode(body)));
}

std::expected<void, ApiError> api_account_sign_out(const ApiClient& api, std::string_view token) {
    // The bearer alone says which session to end, so the body is an empty JSON object.
    return fetch_ok(api, post_request("/account/sign-out", token, "{}"));
}

std::expected<TvPairInitResponse, ApiError> api_tv_pair_init(const ApiClient& api,
                                                             std::string_view device_id) {
    return fetch<TvPairInitResponse>(
        api, post_request("/tv/pair/init", kNoBearer,
                          json::encode(TvPairInitBody{std::string(device_id)})));
}

std::expected<TvPairConfirmResponse, ApiError> api_tv_pair_confirm(const ApiClient& api,
                                                                   std::string_view token,
                                                                   std::string_view code) {
    return fetch<TvPairConfirmResponse>(
        api, post_request("/tv/pair/confirm", token, json::encode(CodeBody{std::string(code)})));
}

}  // namespace velka::api
