#pragma once

// Sign-in, pairing and branding records: the sign-in request and reply, the stored login, the TV
// pairing replies, the backend's public branding settings and its error body.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "velka/common/json.hpp"

namespace velka::api {

namespace json = common::json;

// The reply of POST /desktop/auth and of the sign-in link exchange. Only `token` is used.
struct DesktopAuthResponse {
    std::string device_id;
    std::string token;
    std::optional<std::int64_t> shm_user_id;
    std::int64_t expires_in_sec = 0;

    static constexpr std::string_view json_name = "DesktopAuthResponse";
    static constexpr auto json_fields = std::make_tuple(
        json::field("deviceId", &DesktopAuthResponse::device_id),
        json::field("token", &DesktopAuthResponse::token),
        json::field("shmUserId", &DesktopAuthResponse::shm_user_id, json::defaulted),
        json::field("expiresInSec", &DesktopAuthResponse::expires_in_sec));
};

// The body of POST /desktop/auth.
struct LoginRequest {
    std::string device_material;
    std::string login;
    std::string password;

    static constexpr std::string_view json_name = "LoginRequest";
    static constexpr auto json_fields =
        std::make_tuple(json::field("deviceMaterial", &LoginRequest::device_material),
                        json::field("login", &LoginRequest::login),
                        json::field("password", &LoginRequest::password));
};

// A login kept in the credential store ("credentials", "remember"); also the reply of
// `get_remembered`.
struct StoredLogin {
    std::string login;
    std::string password;

    static constexpr std::string_view json_name = "StoredLogin";
    static constexpr auto json_fields = std::make_tuple(
        json::field("login", &StoredLogin::login), json::field("password", &StoredLogin::password));
    bool operator==(const StoredLogin&) const = default;
};

// The reply of POST /tv/pair/confirm: the paired TV's identifier, if the backend names one.
struct TvPairConfirmResponse {
    std::optional<std::string> tv_device_id;

    static constexpr std::string_view json_name = "TvPairConfirmResponse";
    static constexpr auto json_fields = std::make_tuple(
        json::field("tvDeviceId", &TvPairConfirmResponse::tv_device_id, json::defaulted));
};

// The reply of POST /tv/pair/init: `tvJwt` is the temporary bearer of the registration flow.
struct TvPairInitResponse {
    std::string code;
    std::string tv_jwt;

    static constexpr std::string_view json_name = "TvPairInitResponse";
    static constexpr auto json_fields =
        std::make_tuple(json::field("code", &TvPairInitResponse::code, json::defaulted),
                        json::field("tvJwt", &TvPairInitResponse::tv_jwt));
};

// The reply of GET /branding-public; every field may be absent. Its snake_case form is the answer
// of `get_branding`.
struct BrandingPublicResponse {
    std::optional<std::string> support_url;
    std::optional<std::string> news_channel_url;
    std::optional<std::string> tg_subscribers;
    bool require_email_on_signup = false;
    bool require_email_confirmation = false;
    std::optional<std::string> recovery_base_url;

    static constexpr std::string_view json_name = "BrandingPublicResponse";
    static constexpr auto json_fields = std::make_tuple(
        json::field("supportUrl", &BrandingPublicResponse::support_url, json::defaulted),
        json::field("newsChannelUrl", &BrandingPublicResponse::news_channel_url, json::defaulted),
        json::field("tgSubscribers", &BrandingPublicResponse::tg_subscribers, json::defaulted),
        json::field("requireEmailOnSignup", &BrandingPublicResponse::require_email_on_signup,
                    json::defaulted),
        json::field("requireEmailConfirmation", &BrandingPublicResponse::require_email_confirmation,
                    json::defaulted),
        json::field("recoveryBaseUrl", &BrandingPublicResponse::recovery_base_url,
                    json::defaulted));
};

// The body of a reply outside 200..299. A body that does not decode counts as the empty one.
struct ApiErrorBody {
    std::string error;
    std::optional<std::string> hint;
    std::optional<std::string> details;

    static constexpr std::string_view json_name = "ApiErrorBody";
    static constexpr auto json_fields =
        std::make_tuple(json::field("error", &ApiErrorBody::error, json::defaulted),
                        json::field("hint", &ApiErrorBody::hint, json::defaulted),
                        json::field("details", &ApiErrorBody::details, json::defaulted));
};

}  // namespace velka::api
