#pragma once

// The forms in which the account's commands hand the backend's records to the page: the account
// and its services, the tariffs and the trial, payments, promo codes, the payment history and the
// public branding settings. Every key is written, null for no value.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "velka/api/records/payments.hpp"
#include "velka/api/records/signin.hpp"
#include "velka/api/records/subscription.hpp"
#include "velka/common/json.hpp"
#include "velka/core/tunnel/tunnel_control.hpp"

namespace velka::core {

namespace json = common::json;

// ---- the account ----

// The account without its services, the answer of `get_subscription`.
using AccountStateReply = json::SnakeCase<api::Subscription>;

// One element of the `get_services` answer.
struct ServiceRow {
    std::string category;
    std::string name;
    std::int64_t user_service_id = 0;
    std::optional<std::string> expire;
    std::string status;

    static constexpr std::string_view json_name = "ServiceRow";
    static constexpr auto json_fields = std::make_tuple(
        json::field("category", &ServiceRow::category), json::field("name", &ServiceRow::name),
        json::field("user_service_id", &ServiceRow::user_service_id),
        json::field("expire", &ServiceRow::expire), json::field("status", &ServiceRow::status));
};

// One element of the `get_kinds` answer: the first three keys of a ServiceRow.
struct KindRow {
    std::string category;
    std::string name;
    std::int64_t user_service_id = 0;

    static constexpr std::string_view json_name = "KindRow";
    static constexpr auto json_fields = std::make_tuple(
        json::field("category", &KindRow::category), json::field("name", &KindRow::name),
        json::field("user_service_id", &KindRow::user_service_id));
};

// One element of the `get_tariffs` answer: the tariff without its category.
using TariffRow = json::SnakeCase<api::Tariff>;

// The name a service without one is shown under.
inline constexpr std::string_view kDefaultServiceName = "Подписка";

AccountStateReply to_account_state(api::Subscription subscription);
// One row per service that has a category, in the backend's order.
std::vector<ServiceRow> to_service_rows(std::vector<api::UserService> services);
std::vector<KindRow> to_kind_rows(std::vector<api::UserService> services);
std::vector<TariffRow> to_tariff_rows(std::vector<api::Tariff> tariffs);
// The answer of `start_trial`: the tunnel state's form, with the trial's state and error.
StateReply to_state_reply(api::TrialStartResponse trial);

// ---- payments ----

// The answer of `create_payment`.
struct PaymentResultReply {
    std::optional<std::string> pay_url;
    bool paid_from_balance = false;
    std::optional<double> shortfall;
    std::optional<std::string> status;
    std::optional<std::string> error;

    static constexpr std::string_view json_name = "PaymentResultReply";
    static constexpr auto json_fields =
        std::make_tuple(json::field("pay_url", &PaymentResultReply::pay_url),
                        json::field("paid_from_balance", &PaymentResultReply::paid_from_balance),
                        json::field("shortfall", &PaymentResultReply::shortfall),
                        json::field("status", &PaymentResultReply::status),
                        json::field("error", &PaymentResultReply::error));
};

// The answer of `payment_topup`.
struct PayUrlReply {
    std::optional<std::string> pay_url;
    std::optional<std::string> error;

    static constexpr std::string_view json_name = "PayUrlReply";
    static constexpr auto json_fields = std::make_tuple(
        json::field("pay_url", &PayUrlReply::pay_url), json::field("error", &PayUrlReply::error));
};

// The answer of `apply_promo` and `redeem_promo`.
using PromoReply = json::SnakeCase<api::PromoResult>;

// One element of the `payments_history` answer.
using PaymentRow = json::SnakeCase<api::PaymentItem>;

// A reply's `hint`, when it carries one (even ""), stands in for its `error`.
PaymentResultReply to_payment_result(api::PaymentCreateResponse reply);
PayUrlReply to_pay_url_reply(api::PaymentTopupResponse reply);
PromoReply to_promo_reply(api::PromoResult result);
PaymentRow to_payment_row(api::PaymentItem item);

// ---- the backend's public settings ----

// The answer of `get_branding`: the public branding settings under snake_case keys.
using BrandingReply = json::SnakeCase<api::BrandingPublicResponse>;

BrandingReply to_branding_reply(api::BrandingPublicResponse settings);

}  // namespace velka::core
