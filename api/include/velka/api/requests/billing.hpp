#pragma once

// Paying: payments for a service or a balance top-up and their history, the bound cards of
// autopay, and promo codes, applied (a plain request) or redeemed (whose refusal reaches the page
// as a promo record, not as an error). Each request sends the session token as bearer.

#include <cstdint>
#include <expected>
#include <string_view>

#include "velka/api/client.hpp"
#include "velka/api/error.hpp"
#include "velka/api/records/payments.hpp"

namespace velka::api {

// POST /balance/topup {"amount":N}, the amount written so that it reads back as the same number
// (500 as 500.0).
std::expected<PaymentTopupResponse, ApiError> api_balance_topup(const ApiClient& api,
                                                                std::string_view token,
                                                                double amount);

// POST /payment/create {"serviceId","email","paySystem"}; an empty e-mail is sent as "".
std::expected<PaymentCreateResponse, ApiError> api_payment_create(const ApiClient& api,
                                                                  std::string_view token,
                                                                  std::int64_t service_id,
                                                                  std::string_view email,
                                                                  std::string_view pay_system);

// GET /payments/history.
std::expected<PaymentsHistoryResponse, ApiError> api_payments_history(const ApiClient& api,
                                                                      std::string_view token);

// POST /autopay/cancel {}.
std::expected<AutopayCancelResponse, ApiError> api_autopay_cancel(const ApiClient& api,
                                                                  std::string_view token);

// GET /autopay/list.
std::expected<AutopayListResponse, ApiError> api_autopay_list(const ApiClient& api,
                                                              std::string_view token);

// POST /promo/apply {"code":...}: the record of a 2xx reply, else the error of the status.
std::expected<PromoResult, ApiError> api_promo_apply(const ApiClient& api, std::string_view token,
                                                     std::string_view code);

// POST /promo/redeem {"code":...}: the promo record at every status; `ok` holds only when the
// status is 2xx and the reply itself says ok. A body that is no promo record gives `ok` false and
// "Не удалось активировать (HTTP {status})". Fails only with `Network`.
std::expected<PromoResult, ApiError> api_promo_redeem(const ApiClient& api, std::string_view token,
                                                      std::string_view code);

}  // namespace velka::api
