#pragma once

// Catalogue and account-screen requests: ping targets, tariffs, trial start, autopay bindings and
// notifications. Each sends the session token as bearer; the caller re-authenticates on
// `Unauthorized`.

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "velka/api/client.hpp"
#include "velka/api/error.hpp"
#include "velka/api/records/nodes.hpp"
#include "velka/api/records/notifications.hpp"
#include "velka/api/records/payments.hpp"
#include "velka/api/records/subscription.hpp"

namespace velka::api {

// GET /nodes/ping-targets with "prefer" and "userServiceId" when given.
std::expected<PingTargetsResponse, ApiError> api_ping_targets(
    const ApiClient& api, std::string_view token, std::optional<std::string_view> prefer,
    std::optional<std::int64_t> user_service_id);

// GET /tariffs, or /tariffs?fresh=1.
std::expected<TariffsResponse, ApiError> api_tariffs(const ApiClient& api, std::string_view token,
                                                     bool fresh);

// POST /trial/start, with "?prefer=" and the percent-encoded preference when one is given.
std::expected<TrialStartResponse, ApiError> api_trial_start(const ApiClient& api,
                                                            std::string_view token,
                                                            std::optional<std::string_view> prefer);

// GET /autopay/list.
std::expected<AutopayListResponse, ApiError> api_autopay_list(const ApiClient& api,
                                                              std::string_view token);

// GET /notifications?since=N.
std::expected<NotificationsResp, ApiError> api_notifications(const ApiClient& api,
                                                             std::string_view token,
                                                             std::int64_t since);

}  // namespace velka::api
