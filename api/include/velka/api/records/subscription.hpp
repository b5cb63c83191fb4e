#pragma once

// The account, its services, the tariffs on sale and the trial answer.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "velka/common/json.hpp"

namespace velka::api {

namespace json = common::json;

// One service of the account. The backend has named the expiry five ways over time; all of them
// fill `expire`, and two of them in one object are a duplicate.
struct UserService {
    std::int64_t user_service_id = 0;
    std::string status;
    std::optional<std::string> category;
    std::optional<std::string> name;
    std::optional<std::string> expire;

    bool operator==(const UserService&) const = default;
    static constexpr std::string_view json_name = "UserService";
    static constexpr auto json_fields = std::make_tuple(
        json::field("userServiceId", &UserService::user_service_id),
        json::field("status", &UserService::status, json::defaulted),
        json::field("category", &UserService::category), json::field("name", &UserService::name),
        json::field("expire", &UserService::expire,
                    {"expireAt", "expiredAt", "expiresAt", "expires_at"}));
};

// The reply of GET /subscription; every key may be left out. Its snake_case form, without the
// services, is the account screen's (core's `AccountStateReply`).
struct Subscription {
    std::string state;
    std::optional<std::string> expires_at;
    std::optional<std::int64_t> shm_user_id;
    std::optional<std::string> active_category;
    std::optional<std::string> active_service_name;
    std::optional<double> balance;
    std::optional<double> bonus;
    bool trial_available = false;
    std::optional<std::string> support_url;
    std::optional<std::int64_t> traffic_used_bytes;
    std::optional<std::int64_t> traffic_limit_bytes;
    std::vector<UserService> services;

    bool operator==(const Subscription&) const = default;
    static constexpr std::string_view json_name = "Subscription";
    static constexpr auto json_fields = std::make_tuple(
        json::field("state", &Subscription::state, json::defaulted),
        json::field("expiresAt", &Subscription::expires_at),
        json::field("shmUserId", &Subscription::shm_user_id),
        json::field("activeCategory", &Subscription::active_category),
        json::field("activeServiceName", &Subscription::active_service_name),
        json::field("balance", &Subscription::balance), json::field("bonus", &Subscription::bonus),
        json::field("trialAvailable", &Subscription::trial_available, json::defaulted),
        json::field("supportUrl", &Subscription::support_url),
        json::field("trafficUsedBytes", &Subscription::traffic_used_bytes),
        json::field("trafficLimitBytes", &Subscription::traffic_limit_bytes),
        json::field("services", &Subscription::services, json::defaulted).snake(json::omit));
};

// Its snake_case form, without the category, is the tariff list's (core's `TariffRow`).
struct Tariff {
    std::int64_t id = 0;
    std::string name;
    std::optional<std::string> descr;
    double cost = 0.0;
    double period = 0.0;
    std::optional<std::string> category;
    std::optional<std::string> kind;
    bool is_trial = false;

    bool operator==(const Tariff&) const = default;
    static constexpr std::string_view json_name = "Tariff";
    static constexpr auto json_fields =
        std::make_tuple(json::field("id", &Tariff::id), json::field("name", &Tariff::name),
                        json::field("descr", &Tariff::descr), json::field("cost", &Tariff::cost),
                        json::field("period", &Tariff::period),
                        json::field("category", &Tariff::category).snake(json::omit),
                        json::field("kind", &Tariff::kind),
                        json::field("isTrial", &Tariff::is_trial, json::defaulted));
};

// The reply of GET /tariffs.
struct TariffsResponse {
    std::vector<Tariff> tariffs;

    bool operator==(const TariffsResponse&) const = default;
    static constexpr std::string_view json_name = "TariffsResponse";
    static constexpr auto json_fields =
        std::make_tuple(json::field("tariffs", &TariffsResponse::tariffs, json::defaulted));
};

// The reply of POST /trial/start; only `state` and `error` are used.
struct TrialStartResponse {
    std::string state;
    std::optional<std::string> expires_at;
    std::optional<std::string> sub_url;
    std::optional<std::int64_t> service_id;
    std::optional<std::int64_t> user_service_id;
    std::optional<std::string> error;
    std::optional<std::string> hint;

    bool operator==(const TrialStartResponse&) const = default;
    static constexpr std::string_view json_name = "TrialStartResponse";
    static constexpr auto json_fields =
        std::make_tuple(json::field("state", &TrialStartResponse::state),
                        json::field("expiresAt", &TrialStartResponse::expires_at),
                        json::field("subUrl", &TrialStartResponse::sub_url),
                        json::field("serviceId", &TrialStartResponse::service_id),
                        json::field("userServiceId", &TrialStartResponse::user_service_id),
                        json::field("error", &TrialStartResponse::error),
                        json::field("hint", &TrialStartResponse::hint));
};

}  // namespace velka::api
