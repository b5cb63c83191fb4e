#include "velka/api/requests/feedback.hpp"

#include <chrono>

#include "velka/api/request_frame.hpp"

namespace velka::api {

namespace {

constexpr std::chrono::seconds kFeedbackTimeout{60};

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
    if (recent_logs) {
        w.key("recentLogs");
        w.string(*recent_logs);
    }
    w.end_object();
    return w.take();
}

}  // namespace

std::expected<void, ApiError> api_feedback(const ApiClient& api, std::string_view token,
                                           std::string_view message,
                                           std::optional<std::string_view> recent_logs,
                                           std::string_view app_version,
                                           std::string_view device_model) {
    BackendRequest request = post_request(
        "/feedback", token, feedback_body(message, recent_logs, app_version, device_model));
    request.timeout = kFeedbackTimeout;
    return fetch_ok(api, request);
}

std::expected<FeedbackMineResp, ApiError> api_feedback_mine(const ApiClient& api,
                                                            std::string_view token) {
    return fetch<FeedbackMineResp>(api, get_request("/feedback/mine", token));
}

std::expected<void, ApiError> api_feedback_seen(const ApiClient& api, std::string_view token) {
    return fetch_ok(api, post_request("/feedback/mine/seen", token, "{}"));
}

}  // namespace velka::api
