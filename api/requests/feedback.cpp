#include "velka/api/requests/feedback.hpp"

#include <chrono>

#include "velka/api/request_frame.hpp"

namespace velka::api {

namespace {

constexpr std::chrono::seconds kFeedbackTimeout{60};

// The body of a report, keys in ascending byte order; "recentLogs" only when logs are given.
struct FeedbackBody {
    // "windows" stays in both fields: the backend speaks to this client as to the Windows client
    // it serves, and files and answers its reports by it.
    std::string android_ver = "windows";
    std::string app_version;
    std::string device_model;
    std::string message;
    std::string platform = "windows";
    std::optional<std::string> recent_logs;

    static constexpr std::string_view json_name = "FeedbackBody";
    static constexpr auto json_fields =
        std::make_tuple(json::field("androidVer", &FeedbackBody::android_ver),
                        json::field("appVersion", &FeedbackBody::app_version),
                        json::field("deviceModel", &FeedbackBody::device_model),
                        json::field("message", &FeedbackBody::message),
                        json::field("platform", &FeedbackBody::platform),
                        json::field("recentLogs", &FeedbackBody::recent_logs).omit_when_absent());
};

}  // namespace

std::expected<void, ApiError> api_feedback(const ApiClient& api, std::string_view token,
                                           std::string_view message,
                                           std::optional<std::string_view> recent_logs,
                                           std::string_view app_version,
                                           std::string_view device_model) {
    const FeedbackBody body{
        .app_version = std::string(app_version),
        .device_model = std::string(device_model),
        .message = std::string(message),
        .recent_logs = recent_logs ? std::optional<std::string>(*recent_logs) : std::nullopt};
    BackendRequest request = post_request("/feedback", token, json::encode(body));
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
