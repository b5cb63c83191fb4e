/*
 * Sends the login, feedback, support ticket and branding requests, with each request written out
 * as a designated initialiser. Every function follows the same path: send_with_failover, an early
 * return of its error, then read_json for a record or expect_ok where just success matters. The
 * two GET requests ask for failover on a time-out, as reading twice does no harm. The two POST
 * requests leave that setting at its default.
 */
#include "velka/api/requests/core.hpp"

#include "velka/api/request_frame.hpp"

namespace velka::api {

namespace {

// Feedback may carry a large log bundle and gets more time than other calls.
constexpr std::chrono::seconds kFeedbackTimeout{60};

// Builds the object by hand with the writer, so each key must be followed at once by its value and
// the sorted order is kept by the sequence of calls.
std::string feedback_body(std::string_view message, std::optional<std::string_view> recent_logs,
                          std::string_view app_version, std::string_view device_model) {
    // Keys in ascending byte order.
    common::json::Writer w;
    w.begin_object();
    w.key("androidVer");
    w.string("windows");
    w.key("appVersion");
    w.string(app_version);
    w.key("deviceModel");
    w.string(device_model);
    w.key("message");
    w.string(message);
    w.key("platform");
    w.string("windows");
    // The optional key sorts after "platform", so it can be skipped without disturbing the order.
    // Logs that are present but empty are still written, as an empty string.
    if (recent_logs) {
        w.key("recentLogs");
        w.string(*recent_logs);
    }
    w.end_object();
    return w.take();
}

}  // namespace

std::expected<DesktopAuthResponse, ApiError> api_desktop_auth(const ApiClient& api,
                                                              std::string_view login,
                                                              std::string_view password,
                                                              std::string_view device_material) {
    // The device material goes first, as LoginRequest is filled by position and all its values
    // here are strings.
    LoginRequest body{std::string(device_material), std::string(login), std::string(password)};
    // Fields left out of the initialiser keep the defaults of BackendRequest; no token is set
    // because login is what obtains one. Designated initialisers must follow the declaration order
    // of the struct.
    auto response = send_with_failover(
        api, {.method = Method::Post, .path = "/desktop/auth", .body = json::encode(body)});
    if (!response) return std::unexpected(response.error());
    return read_json<DesktopAuthResponse>(*response);
}

std::expected<void, ApiError> api_feedback(const ApiClient& api, std::string_view token,
                                           std::string_view message,
                                           std::optional<std::string_view> recent_logs,
                                           std::string_view app_version,
                                           std::string_view device_model) {
    // The longer time-out is set for this request alone, so other calls keep theirs.
    auto response = send_with_failover(
        api, {.method = Method::Post,
              .path = "/feedback",
              .token = std::string(token),
              .body = feedback_body(message, recent_logs, app_version, device_model),
              .timeout = kFeedbackTimeout});
    if (!response) return std::unexpected(response.error());
    // The content of a good reply is not handed on; callers learn only that it was accepted.
    return expect_ok(*response);
}

std::expected<SupportTicketResp, ApiError> api_support_ticket(const ApiClient& api,
                                                              std::string_view token) {
    auto response = send_with_failover(api, {.method = Method::Get,
                                             .path = "/support/ticket",
                                             .token = std::string(token),
                                             .failover_on_timeout = true});
    // The response may be dereferenced only after this check, as without a reply there is nothing
    // to decode.
    if (!response) return std::unexpected(response.error());
    return read_json<SupportTicketResp>(*response);
}

std::expected<BrandingPublicResponse, ApiError> api_branding_public(const ApiClient& api) {
    auto response = send_with_failover(
        api, {.method = Method::Get, .path = "/branding-public", .failover_on_timeout = true});
    if (!response) return std::unexpected(response.error());
    return read_json<BrandingPublicResponse>(*response);
}

}  // namespace velka::api
