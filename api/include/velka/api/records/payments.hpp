/*
 * Value records for the payment calls: request structs are filled by a caller and written out,
 * reply structs are filled from the backend's JSON and partly passed on in snake_case. The
 * `json_fields` tables drive both directions, so renaming a key there changes what is sent or
 * understood, while renaming a member does not. Optional members separate an absent value from 0,
 * false or empty text, and `json::defaulted` lets a missing key leave the member's initializer in
 * place.
 */
#pragma once

// Payments, balance top-ups, promo codes, autopay bindings and the payment history: the two request
// bodies and the replies. Money is roubles held as f64 and passed on unchanged.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "velka/common/json.hpp"

namespace velka::api {

namespace json = common::json;

// ---- request bodies ----

// The body of POST /payment/create; every key is always written.
struct PaymentCreateRequest {
    // The 0 is a starting value that would be written as it stands, so a caller has to set the id
    // before sending.
    std::int64_t service_id = 0;
    std::string email;
    std::string pay_system;

    static constexpr std::string_view json_name = "PaymentCreateRequest";
    static constexpr auto json_fields =
        std::make_tuple(json::field("serviceId", &PaymentCreateRequest::service_id),
                        json::field("email", &PaymentCreateRequest::email),
                        json::field("paySystem", &PaymentCreateRequest::pay_system));
};

// The body of POST /balance/topup.
struct TopupRequest {
    // Roubles, not kopecks: 150.5 means 150 roubles 50 kopecks.
    double amount = 0.0;

    static constexpr std::string_view json_name = "TopupRequest";
    static constexpr auto json_fields =
        std::make_tuple(json::field("amount", &TopupRequest::amount));
};

// ---- replies ----

struct PaymentCreateResponse {
    std::optional<std::string> pay_url;
    // Two ids of the same type that are easy to swap: `service_id` uses the key of the create
    // request, `user_service_id` the key of `UserServiceBody`.
    std::optional<std::int64_t> user_service_id;
    std::optional<std::int64_t> service_id;
    std::optional<std::string> status;
    std::optional<std::string> expire;
    // Test the contained value as well as its presence: an optional holding false still converts
    // to true in a plain `if`.
    std::optional<bool> paid_from_balance;
    std::optional<double> shortfall;
    std::optional<std::string> error;
    std::optional<std::string> hint;

    // Compares `shortfall` as an exact double, with no tolerance: a sum computed as 0.1 + 0.2 does
    // not equal 0.3.
    bool operator==(const PaymentCreateResponse&) const = default;
    static constexpr std::string_view json_name = "PaymentCreateResponse";
    static constexpr auto json_fields =
        std::make_tuple(json::field("payUrl", &PaymentCreateResponse::pay_url),
                        json::field("userServiceId", &PaymentCreateResponse::user_service_id),
                        json::field("serviceId", &PaymentCreateResponse::service_id),
                        json::field("status", &PaymentCreateResponse::status),
                        json::field("expire", &PaymentCreateResponse::expire),
                        json::field("paidFromBalance", &PaymentCreateResponse::paid_from_balance),
                        json::field("shortfall", &PaymentCreateResponse::shortfall),
                        json::field("error", &PaymentCreateResponse::error),
                        json::field("hint", &PaymentCreateResponse::hint));
};

// The reply of POST /promo/apply and POST /promo/redeem. Its snake_case form, without balance and
// bonus, is the promo commands' answer.
struct PromoResult {
    // False unless the reply says otherwise, so a body carrying just `error` reads as not ok with
    // an empty message.
    bool ok = false;
    std::string message;
    std::optional<double> balance;
    std::optional<double> bonus;
    std::optional<std::string> error;
    std::optional<std::string> hint;

    bool operator==(const PromoResult&) const = default;
    static constexpr std::string_view json_name = "PromoResult";
    // `balance` and `bonus` are decoded from the backend's reply and dropped when the snake_case
    // form is written, so code that needs them must use this struct rather than the commands'
    // answer.
    static constexpr auto json_fields = std::make_tuple(
        json::field("ok", &PromoResult::ok, json::defaulted),
        json::field("message", &PromoResult::message, json::defaulted),
        json::field("balance", &PromoResult::balance).snake(json::omit),
        json::field("bonus", &PromoResult::bonus).snake(json::omit),
        json::field("error", &PromoResult::error), json::field("hint", &PromoResult::hint));
};

// The type does not force a choice between link and error: both may be set, or neither. Check
// `pay_url` before dereferencing it.
struct PaymentTopupResponse {
    std::optional<std::string> pay_url;
    std::optional<std::string> error;
    std::optional<std::string> hint;

    bool operator==(const PaymentTopupResponse&) const = default;
    static constexpr std::string_view json_name = "PaymentTopupResponse";
    static constexpr auto json_fields =
        std::make_tuple(json::field("payUrl", &PaymentTopupResponse::pay_url),
                        json::field("error", &PaymentTopupResponse::error),
                        json::field("hint", &PaymentTopupResponse::hint));
};

// One bound card; also its own front-end row (`paysystem`, `name`, `active`).
struct AutopayItem {
    std::string paysystem;
    std::string name;
    // An absent flag means the binding is active.
    bool active = true;

    bool operator==(const AutopayItem&) const = default;
    static constexpr std::string_view json_name = "AutopayItem";
    // With all three keys defaulted, an entry holding just "paysystem" gives an empty `name` and
    // `active` true.
    static constexpr auto json_fields =
        std::make_tuple(json::field("paysystem", &AutopayItem::paysystem, json::defaulted),
                        json::field("name", &AutopayItem::name, json::defaulted),
                        json::field("active", &AutopayItem::active, json::defaulted));
};

// The reply of GET /autopay/list.
struct AutopayListResponse {
    // A reply without "items" gives an empty vector, the same as a user with no bindings.
    std::vector<AutopayItem> items;

    bool operator==(const AutopayListResponse&) const = default;
    static constexpr std::string_view json_name = "AutopayListResponse";
    static constexpr auto json_fields =
        std::make_tuple(json::field("items", &AutopayListResponse::items, json::defaulted));
};

// A reply without its keys reads as not ok with 0 deleted. The two are independent members, so ok
// with `deleted` 0 can also be represented.
struct AutopayCancelResponse {
    bool ok = false;
    std::int64_t deleted = 0;

    bool operator==(const AutopayCancelResponse&) const = default;
    static constexpr std::string_view json_name = "AutopayCancelResponse";
    static constexpr auto json_fields =
        std::make_tuple(json::field("ok", &AutopayCancelResponse::ok, json::defaulted),
                        json::field("deleted", &AutopayCancelResponse::deleted, json::defaulted));
};

// Its snake_case form, without the pay system, is a row of the payment history's answer.
struct PaymentItem {
    // Neither `id` nor `amount` is marked `json::defaulted`, unlike the numbers in
    // `AutopayCancelResponse`; their zeros are C++ starting values, not a declared fallback for a
    // missing key.
    std::int64_t id = 0;
    double amount = 0.0;
    std::optional<std::string> date;
    std::optional<std::string> status;
    std::optional<std::string> pay_system;
    std::optional<std::string> description;

    bool operator==(const PaymentItem&) const = default;
    static constexpr std::string_view json_name = "PaymentItem";
    // `paySystem` is omitted from the snake_case row, while `date`, `status` and `description`
    // stay in it as optional text that is not parsed here.
    static constexpr auto json_fields = std::make_tuple(
        json::field("id", &PaymentItem::id), json::field("amount", &PaymentItem::amount),
        json::field("date", &PaymentItem::date), json::field("status", &PaymentItem::status),
        json::field("paySystem", &PaymentItem::pay_system).snake(json::omit),
        json::field("description", &PaymentItem::description));
};

// The reply of GET /payments/history.
struct PaymentsHistoryResponse {
    std::vector<PaymentItem> items;

    // Compares the vectors element by element, so the same payments in another order count as
    // different.
    bool operator==(const PaymentsHistoryResponse&) const = default;
    static constexpr std::string_view json_name = "PaymentsHistoryResponse";
    static constexpr auto json_fields =
        std::make_tuple(json::field("items", &PaymentsHistoryResponse::items, json::defaulted));
};

}  // namespace velka::api
