#pragma once

// The backend calls of the client core: device sign-in, feedback report, support-ticket lookup
// and the public branding settings.

#include <expected>
#include <optional>
#include <string_view>

#include "velka/api/client.hpp"
#include "velka/api/error.hpp"
#include "velka/api/records/signin.hpp"
#include "velka/api/records/support.hpp"

namespace velka::api {

// POST /desktop/auth without a bearer.
std::expected<DesktopAuthResponse, ApiError> api_desktop_auth(const ApiClient& api,
                                                              std::string_view login,
                                                              std::string_view password,
                                                              std::string_view device_material);

// POST /feedback; "recentLogs" is sent only when `recent_logs` is given.
std::expected<void, ApiError> api_feedback(const ApiClient& api, std::string_view token,
                                           std::string_view message,
                                           std::optional<std::string_view> recent_logs,
                                           std::string_view app_version,
                                           std::string_view device_model);

// GET /support/ticket.
std::expected<SupportTicketResp, ApiError> api_support_ticket(const ApiClient& api,
                                                              std::string_view token);

// GET /branding-public without a bearer.
std::expected<BrandingPublicResponse, ApiError> api_branding_public(const ApiClient& api);

}  // namespace velka::api
