#pragma once

// Paying: the bound cards of autopay, and promo codes, applied (a plain request) or redeemed
// (whose refusal reaches the page as a promo record, not as an error). Each request sends the
// session token as bearer.

#include <expected>
#include <string_view>

#include "velka/api/client.hpp"
#include "velka/api/error.hpp"
#include "velka/api/records/payments.hpp"

namespace velka::api {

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
