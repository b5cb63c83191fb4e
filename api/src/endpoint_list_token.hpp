#pragma once

// The signed endpoint list as a compact JWT: RS256 only, "exp" required, no leeway.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velka/common/json.hpp"

namespace velka::api::detail {

struct EndpointEntry {
    std::string host;
    std::string scheme = "https";
    std::int64_t priority = 100;

    static constexpr std::string_view json_name = "EndpointEntry";
    static constexpr auto json_fields = std::make_tuple(
        common::json::field("host", &EndpointEntry::host),
        common::json::field("scheme", &EndpointEntry::scheme, common::json::defaulted),
        common::json::field("priority", &EndpointEntry::priority, common::json::defaulted));
};

struct EndpointsPayload {
    std::vector<EndpointEntry> endpoints;

    static constexpr std::string_view json_name = "EndpointsPayload";
    static constexpr auto json_fields = std::make_tuple(
        common::json::field("endpoints", &EndpointsPayload::endpoints, common::json::defaulted));
};

// The claims of a token that passes every check, or nothing; the cause is not reported.
std::optional<EndpointsPayload> verify_rs256_token(std::string_view token,
                                                   std::string_view public_key_pem,
                                                   std::chrono::system_clock::time_point now);

}  // namespace velka::api::detail
