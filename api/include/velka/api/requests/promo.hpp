#pragma once

// Promo codes: applying one (a plain request) and redeeming one (whose refusal reaches the page as
// a promo record, not as an error).

#include <expected>
#include <string_view>

#include "velka/api/client.hpp"
#include "velka/api/error.hpp"
#include "velka/api/records/payments.hpp"

namespace velka::api {

// POST /promo/apply {"code":...}: the record of a 2xx reply, else the error of the status.
std::expected<PromoResult, ApiError> api_promo_apply(const ApiClient& api, std::string_view token,
                                                     std::string_view code);

// POST /promo/redeem {"code":...}: the promo record at every status; `ok` holds only when the
// status is 2xx and the reply itself says ok. A body that is no promo record gives `ok` false and
// "Не удалось активировать (HTTP {status})". Fails only with `Network`.
std::expected<PromoResult, ApiError> api_promo_redeem(const ApiClient& api, std::string_view token,
                                                      std::string_view code);

}  // namespace velka::api
