/*
 * Describes the sign-up, password reset, branding, subscription and service deletion requests and
 * sends them. Requests with a JSON body fill a small struct, encode it through its json_fields
 * tuple and hand the text to post_request. Branding and both password reset steps go out with
 * kNoBearer, while the others carry the caller's token. Branding and subscription return a decoded
 * record through fetch; the rest use fetch_ok and report just success or an ApiError.
 */
#include "velka/api/requests/account.hpp"

#include <string>

#include "velka/api/records/request_bodies.hpp"
#include "velka/api/request_frame.hpp"

namespace velka::api {

namespace {

// The body of the sign-up requests, keys in ascending byte order; "referrerId" only when given.
struct SignUpBody {
    // The functions below fill this struct by position, so member order matters: swapping the two
    // flags, or the email and the password, would still compile and send the values under the
    // wrong keys.
    bool accepted_policy = false;
    bool accepted_terms = false;
    std::string email;
    std::string password;
    std::optional<std::int64_t> referrer_id;

    static constexpr std::string_view json_name = "SignUpBody";
    // Each entry ties a JSON key to a member, so renaming a member leaves the body as it was. A
    // new field belongs at its sorted place in this tuple, and also in the positional initialisers
    // below.
    static constexpr auto json_fields = std::make_tuple(
        json::field("acceptedPolicy", &SignUpBody::accepted_policy),
        json::field("acceptedTerms", &SignUpBody::accepted_terms),
        json::field("email", &SignUpBody::email), json::field("password", &SignUpBody::password),
        json::field("referrerId", &SignUpBody::referrer_id).omit_when_absent());
};

// Keys in ascending order; the password is not part of the confirmation.
struct SignUpConfirmBody {
    // The code comes before the email here, the reverse of the parameter order of
    // api_sign_up_confirm.
    std::string code;
    std::string email;
    std::optional<std::int64_t> referrer_id;

    static constexpr std::string_view json_name = "SignUpConfirmBody";
    static constexpr auto json_fields = std::make_tuple(
        json::field("code", &SignUpConfirmBody::code),
        json::field("email", &SignUpConfirmBody::email),
        json::field("referrerId", &SignUpConfirmBody::referrer_id).omit_when_absent());
};

// Keys in ascending order; the client offers no mode but the code.
struct ResetRequestBody {
    std::string email;
    // The default supplies the mode, so the caller below gives just the email and the body still
    // holds both keys, with "mode" set to "code".
    std::string mode = "code";

    static constexpr std::string_view json_name = "ResetRequestBody";
    static constexpr auto json_fields =
        std::make_tuple(json::field("email", &ResetRequestBody::email),
                        json::field("mode", &ResetRequestBody::mode));
};

// Keys in ascending order. All three members are strings, so a mix-up in a positional initialiser
// is not caught by the compiler.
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

// Needs no token, so it can be called before anyone has signed in.
std::expected<BrandingPublicResponse, ApiError> api_branding_public(const ApiClient& api) {
    return fetch<BrandingPublicResponse>(api, get_request("/branding-public", kNoBearer));
}

std::expected<void, ApiError> api_sign_up_request(const ApiClient& api, std::string_view token,
                                                  std::string_view email, std::string_view password,
                                                  bool accepted_policy, bool accepted_terms) {
    // This step takes no referrer, and the nullopt keeps "referrerId" out of the body altogether
    // instead of sending it as null.
    const SignUpBody body{accepted_policy, accepted_terms, std::string(email),
                          std::string(password), std::nullopt};
    return fetch_ok(api, post_request("/account/sign-up/request", token, json::encode(body)));
}

std::expected<void, ApiError> api_sign_up(const ApiClient& api, std::string_view token,
                                          std::string_view email, std::string_view password,
                                          std::optional<std::int64_t> referrer_id,
                                          bool accepted_policy, bool accepted_terms) {
    // With a referrer of 42 the body ends in "referrerId":42; with nullopt it is the same body
    // that the request step sends.
    const SignUpBody body{accepted_policy, accepted_terms, std::string(email),
                          std::string(password), referrer_id};
    return fetch_ok(api, post_request("/account/sign-up", token, json::encode(body)));
}

std::expected<void, ApiError> api_sign_up_confirm(const ApiClient& api, std::string_view token,
                                                  std::string_view email, std::string_view code,
                                                  std::optional<std::int64_t> referrer_id) {
    // The arguments are swapped on purpose to match the struct: the code goes first, then the
    // email.
    const SignUpConfirmBody body{std::string(code), std::string(email), referrer_id};
    return fetch_ok(api, post_request("/account/sign-up/confirm", token, json::encode(body)));
}

// No bearer is sent, as a user who has lost the password has no session to show.
std::expected<void, ApiError> api_password_reset_request(const ApiClient& api,
                                                         std::string_view email) {
    return fetch_ok(api, post_request("/account/password-reset/request", kNoBearer,
                                      json::encode(ResetRequestBody{std::string(email)})));
}

std::expected<void, ApiError> api_password_reset_confirm(const ApiClient& api,
                                                         std::string_view email,
                                                         std::string_view code,
                                                         std::string_view new_password) {
    // The parameters arrive as email, code, password but the struct wants code, email, password;
    // keep this order when editing either side.
    const ResetConfirmBody body{std::string(code), std::string(email), std::string(new_password)};
    return fetch_ok(api,
                    post_request("/account/password-reset/confirm", kNoBearer, json::encode(body)));
}

// The options travel in the query string, not in a body. The preference passes through non_empty
// first, and the service id stays optional all the way into the query.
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

// UserServiceBody is also the body of the session release and heartbeat requests, so changing its
// fields alters those calls too.
std::expected<void, ApiError> api_service_delete(const ApiClient& api, std::string_view token,
                                                 std::int64_t user_service_id) {
    return fetch_ok(api, post_request("/service/delete", token,
                                      json::encode(UserServiceBody{user_service_id})));
}

}  // namespace velka::api
