/*
 * Turns the backend's reply structures into the rows and replies that the page receives. The
 * converters take their argument by value and move its contents out, so a caller that still needs
 * the reply has to pass a copy. Kinds are built from service rows, which keeps the category filter
 * and the default name in one place, and both payment replies choose their error text by the same
 * rule.
 */
#include "velka/core/account/account_replies.hpp"

#include <utility>

namespace velka::core {

namespace {

// The text the front end shows for a failed payment: the user-facing hint wins over the code.
std::optional<std::string> error_text(std::optional<std::string>& error,
                                      std::optional<std::string>& hint) {
    // The test is for presence, not content: error "declined" with a hint of "" gives "". With
    // neither set the result is empty.
    return hint ? std::move(hint) : std::move(error);
}

}  // namespace

AccountStateReply to_account_state(api::Subscription s) {
    return {std::move(s)};
}

std::vector<ServiceRow> to_service_rows(std::vector<api::UserService> services) {
    // Order is kept: services with the categories absent, "" and "vpn" give two rows, the second
    // and the third.
    std::vector<ServiceRow> rows;
    for (api::UserService& s : services) {
        // Only an absent category drops a service; an empty one is still a service.
        if (!s.category) continue;
        rows.push_back({std::move(*s.category),
                        s.name ? std::move(*s.name) : std::string(kDefaultServiceName),
                        s.user_service_id, std::move(s.expire), std::move(s.status)});
    }
    return rows;
}

std::vector<KindRow> to_kind_rows(std::vector<api::UserService> services) {
    std::vector<KindRow> rows;
    for (ServiceRow& r : to_service_rows(std::move(services))) {
        rows.push_back({std::move(r.category), std::move(r.name), r.user_service_id});
    }
    return rows;
}

std::vector<TariffRow> to_tariff_rows(std::vector<api::Tariff> tariffs) {
    std::vector<TariffRow> rows;
    rows.reserve(tariffs.size());
    for (api::Tariff& t : tariffs) rows.push_back({std::move(t)});
    return rows;
}

StateReply to_state_reply(api::TrialStartResponse trial) {
    return {std::move(trial.state), std::move(trial.error)};
}

PaymentResultReply to_payment_result(api::PaymentCreateResponse r) {
    // An absent paid_from_balance reads as false; shortfall is passed on as it came.
    return {std::move(r.pay_url), r.paid_from_balance.value_or(false), r.shortfall,
            std::move(r.status), error_text(r.error, r.hint)};
}

PayUrlReply to_pay_url_reply(api::PaymentTopupResponse r) {
    return {std::move(r.pay_url), error_text(r.error, r.hint)};
}

PromoReply to_promo_reply(api::PromoResult r) {
    return {std::move(r)};
}

PaymentRow to_payment_row(api::PaymentItem item) {
    return {std::move(item)};
}

BrandingReply to_branding_reply(api::BrandingPublicResponse settings) {
    return {std::move(settings)};
}

}  // namespace velka::core
