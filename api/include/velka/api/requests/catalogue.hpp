#pragma once

// What the account can buy: the tariffs on sale and the trial. Each request sends the session
// token as bearer; the caller re-authenticates on `Unauthorized`.

#include <expected>
#include <optional>
#include <string_view>

#include "velka/api/client.hpp"
#include "velka/api/error.hpp"
#include "velka/api/records/subscription.hpp"

namespace velka::api {

// GET /tariffs, or /tariffs?fresh=1.
std::expected<TariffsResponse, ApiError> api_tariffs(const ApiClient& api, std::string_view token,
                                                     bool fresh);

// POST /trial/start {}, with "?prefer=" and the percent-encoded preference when one is given and
// not empty.
std::expected<TrialStartResponse, ApiError> api_trial_start(const ApiClient& api,
                                                            std::string_view token,
                                                            std::optional<std::string_view> prefer);

}  // namespace velka::api
