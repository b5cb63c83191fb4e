#include "velka/api/records/payments.hpp"

#include <utility>

namespace velka::api {

namespace {

// The text the front end shows for a failed payment: the user-facing hint wins over the code.
std::optional<std::string> error_text(std::optional<std::string>& error,
                                      std::optional<std::string>& hint) {
    return hint ? std::move(hint) : std::move(error);
}

}  // namespace

PaymentResultReply to_payment_result(PaymentCreateResponse r) {
    return {std::move(r.pay_url), r.paid_from_balance.value_or(false), r.shortfall,
            std::move(r.status), error_text(r.error, r.hint)};
}

PayUrlReply to_pay_url_reply(PaymentTopupResponse r) {
    return {std::move(r.pay_url), error_text(r.error, r.hint)};
}

PromoReply to_promo_reply(PromoResult r) {
    return {std::move(r)};
}

PaymentRow to_payment_row(PaymentItem item) {
    return {std::move(item)};
}

}  // namespace velka::api
