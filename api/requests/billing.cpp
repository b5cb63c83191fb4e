/*
 * Sends the payment, autopay and promo code requests, all with the caller's token. Each one but
 * api_promo_redeem goes through fetch, which yields a decoded record or an ApiError. Redeeming
 * calls send_with_failover itself, because it turns error statuses and undecodable replies into a
 * PromoResult with a message to show. Both promo calls build their request in promo_post and so
 * differ only in path and in how they read the reply.
 */
#include "velka/api/requests/billing.hpp"

#include <fmt/format.h>

#include <string>

#include "velka/api/records/request_bodies.hpp"
#include "velka/api/request_frame.hpp"

namespace velka::api {

namespace {

// Takes the path by value so that it can be moved on into the request.
BackendRequest promo_post(std::string path, std::string_view token, std::string_view code) {
    return post_request(std::move(path), token, json::encode(CodeBody{std::string(code)}));
}

}  // namespace

std::expected<PaymentTopupResponse, ApiError> api_balance_topup(const ApiClient& api,
                                                                std::string_view token,
                                                                double amount) {
    // The amount goes out as the double it came in as; no range check or rounding happens here.
    return fetch<PaymentTopupResponse>(
        api, post_request("/balance/topup", token, json::encode(TopupRequest{amount})));
}

std::expected<PaymentCreateResponse, ApiError> api_payment_create(const ApiClient& api,
                                                                  std::string_view token,
                                                                  std::int64_t service_id,
                                                                  std::string_view email,
                                                                  std::string_view pay_system) {
    const PaymentCreateRequest body{service_id, std::string(email), std::string(pay_system)};
    return fetch<PaymentCreateResponse>(api,
                                        post_request("/payment/create", token, json::encode(body)));
}

std::expected<PaymentsHistoryResponse, ApiError> api_payments_history(const ApiClient& api,
                                                                      std::string_view token) {
    return fetch<PaymentsHistoryResponse>(api, get_request("/payments/history", token));
}

std::expected<AutopayCancelResponse, ApiError> api_autopay_cancel(const ApiClient& api,
                                                                  std::string_view token) {
    // There is nothing to pass but the token, so the body is an empty JSON object.
    return fetch<AutopayCancelResponse>(api, post_request("/autopay/cancel", token, "{}"));
}

std::expected<AutopayListResponse, ApiError> api_autopay_list(const ApiClient& api,
                                                              std::string_view token) {
    return fetch<AutopayListResponse>(api, get_request("/autopay/list", token));
}

std::expected<PromoResult, ApiError> api_promo_apply(const ApiClient& api, std::string_view token,
                                                     std::string_view code) {
    return fetch<PromoResult>(api, promo_post("/promo/apply", token, code));
}

// Returns an ApiError only when no reply came or its body could not be read. Any reply that was
// read in full, even one with status 500, comes back as a PromoResult, so callers must look at its
// ok field and not just at the expected.
std::expected<PromoResult, ApiError> api_promo_redeem(const ApiClient& api, std::string_view token,
                                                      std::string_view code) {
    auto response = send_with_failover(api, promo_post("/promo/redeem", token, code));
    if (!response) return std::unexpected(std::move(response.error()));
    const HttpResponse& http = response->http;
    // This has to come before decoding: a body that failed in transit says nothing about the code
    // and is reported as a network error.
    if (http.body_error) return std::unexpected(ApiError{ApiError::Network{*http.body_error}});

    // Decoding is tried whatever the status, so that an error reply in the PromoResult format
    // keeps the backend's own message.
    auto decoded = json::decode<PromoResult>(http.body);
    PromoResult result;
    if (decoded) {
        result = std::move(*decoded);
    } else {
        // The fallback text names the status: a 502 with an HTML page gives a message ending in
        // "(HTTP 502)".
        result.message = fmt::format("Не удалось активировать (HTTP {})", http.status);
    }
    // A code counts as redeemed only when the backend both accepted the request and said so; an
    // unreadable success reply or an error status must not tell the user the code worked.
    const bool success_status = http.status >= 200 && http.status <= 299;
    // Both sides must hold: ok true with status 200 stays true, ok true with status 409 becomes
    // false, and ok false with status 200 stays false.
    result.ok = result.ok && success_status;
    return result;
}

}  // namespace velka::api
