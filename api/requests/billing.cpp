#include "velka/api/requests/billing.hpp"

#include <fmt/format.h>

#include <string>

#include "velka/api/request_frame.hpp"

namespace velka::api {

namespace {

struct CodeBody {
    std::string code;

    static constexpr std::string_view json_name = "CodeBody";
    static constexpr auto json_fields = std::make_tuple(json::field("code", &CodeBody::code));
};

BackendRequest promo_post(std::string path, std::string_view token, std::string_view code) {
    return post_request(std::move(path), token, json::encode(CodeBody{std::string(code)}));
}

}  // namespace

std::expected<AutopayListResponse, ApiError> api_autopay_list(const ApiClient& api,
                                                              std::string_view token) {
    return fetch<AutopayListResponse>(api, get_request("/autopay/list", token));
}

std::expected<PromoResult, ApiError> api_promo_apply(const ApiClient& api, std::string_view token,
                                                     std::string_view code) {
    return fetch<PromoResult>(api, promo_post("/promo/apply", token, code));
}

std::expected<PromoResult, ApiError> api_promo_redeem(const ApiClient& api, std::string_view token,
                                                      std::string_view code) {
    auto response = send_with_failover(api, promo_post("/promo/redeem", token, code));
    if (!response) return std::unexpected(std::move(response.error()));
    const HttpResponse& http = response->http;
    if (http.body_error) return std::unexpected(ApiError{ApiError::Network{*http.body_error}});

    auto decoded = json::decode<PromoResult>(http.body);
    PromoResult result;
    if (decoded) {
        result = std::move(*decoded);
    } else {
        result.message = fmt::format("Не удалось активировать (HTTP {})", http.status);
    }
    // A code counts as redeemed only when the backend both accepted the request and said so; an
    // unreadable success reply or an error status must not tell the user the code worked.
    const bool success_status = http.status >= 200 && http.status <= 299;
    result.ok = result.ok && success_status;
    return result;
}

}  // namespace velka::api
