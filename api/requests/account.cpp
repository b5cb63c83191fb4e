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
