#include "velka/api/requests/account.hpp"

#include <string>

#include "velka/api/records/request_bodies.hpp"
#include "velka/api/request_frame.hpp"

namespace velka::api {

namespace {

// Keys in ascending byte order; "referrerId" only when given.
std::string sign_up_body(std::string_view email, std::string_view password,
                         std::optional<std::int64_t> referrer_id, bool accepted_policy,
                         bool accepted_terms) {
    json::Writer w;
    w.begin_object();
    w.key("acceptedPolicy");
    w.boolean(accepted_policy);
    w.key("acceptedTerms");
    w.boolean(accepted_terms);
    w.key("email");
    w.string(email);
    w.key("password");
    w.string(password);
    if (referrer_id) {
        w.key("referrerId");
        w.i64(*referrer_id);
    }
    w.end_object();
    return w.take();
}

// Keys in ascending order; the client offers no mode but the code.
struct ResetRequestBody {
    std::string email;
    std::string mode = "code";

    static constexpr std::string_view json_name = "ResetRequestBody";
    static constexpr auto json_fields =
        std::make_tuple(json::field("email", &ResetRequestBody::email),
                        json::field("mode", &ResetRequestBody::mode));
};

struct ResetConfirmBody {
    std::string code;
    std::string email;
    std::string password;

    static constexpr std::string_view json_name = "ResetConfirmBody";
    static constexpr auto json_fields =
        std::make_tuple(json::field("code", &ResetConfirmBody::code),
                        json::field("email", &ResetConfirmBody::email),
                        json::field("password", &ResetConfirmBody::password));
};

}  // namespace

std::expected<BrandingPublicResponse, ApiError> api_branding_public(const ApiClient& api) {
    return fetch<BrandingPublicResponse>(api, get_request("/branding-public", kNoBearer));
}

std::expected<void, ApiError> api_sign_up_request(const ApiClient& api, std::string_view token,
                                                  std::string_view email, std::string_view password,
                                                  bool accepted_policy, bool accepted_terms) {
    return fetch_ok(api, post_request("/account/sign-up/request", token,
                                      sign_up_body(email, password, std::nullopt, accepted_policy,
                                                   accepted_terms)));
}

std::expected<void, ApiError> api_sign_up(const ApiClient& api, std::string_view token,
                                          std::string_view email, std::string_view password,
                                          std::optional<std::int64_t> referrer_id,
                                          bool accepted_policy, bool accepted_terms) {
    return fetch_ok(api, post_request("/account/sign-up", token,
                                      sign_up_body(email, password, referrer_id, accepted_policy,
                                                   accepted_terms)));
}

std::expected<void, ApiError> api_sign_up_confirm(const ApiClient& api, std::string_view token,
                                                  std::string_view email, std::string_view code,
                                                  std::optional<std::int64_t> referrer_id) {
    // Keys in ascending order; the password is not part of the confirmation.
    json::Writer w;
    w.begin_object();
    w.key("code");
    w.string(code);
    w.key("email");
    w.string(email);
    if (referrer_id) {
        w.key("referrerId");
        w.i64(*referrer_id);
    }
    w.end_object();
    return fetch_ok(api, post_request("/account/sign-up/confirm", token, w.take()));
}

std::expected<void, ApiError> api_password_reset_request(const ApiClient& api,
                                                         std::string_view email) {
    return fetch_ok(api, post_request("/account/password-reset/request", kNoBearer,
                                      json::encode(ResetRequestBody{std::string(email)})));
}

std::expected<void, ApiError> api_password_reset_confirm(const ApiClient& api,
                                                         std::string_view email,
                                                         std::string_view code,
                                                         std::string_view new_password) {
    const ResetConfirmBody body{std::string(code), std::string(email), std::string(new_password)};
    return fetch_ok(api,
                    post_request("/account/password-reset/confirm", kNoBearer, json::encode(body)));
}

std::expected<Subscription, ApiError> api_subscription(const ApiClient& api, std::string_view token,
                                                       std::optional<std::string_view> prefer,
                                                       std::optional<std::int64_t> user_service_id,
                                                       bool fresh) {
    return fetch<Subscription>(api, get_request(Query("/subscription")
                                                    .text("prefer", non_empty(prefer))
                                                    .number("userServiceId", user_service_id)
                                                    .flag("fresh", fresh),
                                                token));
}

std::expected<void, ApiError> api_service_delete(const ApiClient& api, std::string_view token,
                                                 std::int64_t user_service_id) {
    return fetch_ok(api, post_request("/service/delete", token,
                                      json::encode(UserServiceBody{user_service_id})));
}

}  // namespace velka::api
