#pragma once

// The user's feedback thread and the rating of a support chat.

#include <cstdint>
#include <expected>
#include <string_view>

#include "velka/api/client.hpp"
#include "velka/api/error.hpp"
#include "velka/api/records/support.hpp"

namespace velka::api {

// GET /feedback/mine.
std::expected<FeedbackMineResp, ApiError> api_feedback_mine(const ApiClient& api,
                                                            std::string_view token);

// POST /feedback/mine/seen with {}: any 2xx is success.
std::expected<void, ApiError> api_feedback_seen(const ApiClient& api, std::string_view token);

// POST /support/rate {"rating":N}; the rating is sent as given, without a range check.
std::expected<void, ApiError> api_support_rate(const ApiClient& api, std::string_view token,
                                               std::int64_t rating);

}  // namespace velka::api
