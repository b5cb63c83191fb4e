#include "velka/api/requests/catalogue.hpp"

#include <string>

#include "request_helpers.hpp"

namespace velka::api {

using detail::bearer_get;
using detail::fetch;

std::expected<PingTargetsResponse, ApiError> api_ping_targets(
    const ApiClient& api, std::string_view token, std::optional<std::string_view> prefer,
    std::optional<std::int64_t> user_service_id) {
    return fetch<PingTargetsResponse>(
        api, bearer_get(build_query("/nodes/ping-targets", prefer, user_service_id, false), token));
}

std::expected<TariffsResponse, ApiError> api_tariffs(const ApiClient& api, std::string_view token,
                                                     bool fresh) {
    return fetch<TariffsResponse>(api, bearer_get(fresh ? "/tariffs?fresh=1" : "/tariffs", token));
}

std::expected<TrialStartResponse, ApiError> api_trial_start(
    const ApiClient& api, std::string_view token, std::optional<std::string_view> prefer) {
    std::string path = "/trial/start";
    // The preference comes from the page; encoded so that it can never add query parameters.
    if (prefer && !prefer->empty()) path += "?prefer=" + percent_encode(*prefer);
    return fetch<TrialStartResponse>(api, detail::bearer_post(std::move(path), token, "{}"));
}

std::expected<AutopayListResponse, ApiError> api_autopay_list(const ApiClient& api,
                                                              std::string_view token) {
    return fetch<AutopayListResponse>(api, bearer_get("/autopay/list", token));
}

std::expected<NotificationsResp, ApiError> api_notifications(const ApiClient& api,
                                                             std::string_view token,
                                                             std::int64_t since) {
    return fetch<NotificationsResp>(
        api, bearer_get("/notifications?since=" + std::to_string(since), token));
}

}  // namespace velka::api
