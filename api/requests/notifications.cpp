/*
 * Reads notifications, marks them as read up to a bound, and asks for version information. The
 * first two act for the holder of the token, while the version request sends no bearer.
 */
#include "velka/api/requests/notifications.hpp"

#include "velka/api/request_frame.hpp"

namespace velka::api {

namespace {

struct UpToBody {
    std::int64_t up_to = 0;

    static constexpr std::string_view json_name = "UpToBody";
    static constexpr auto json_fields = std::make_tuple(json::field("upTo", &UpToBody::up_to));
};

}  // namespace

// The bound is a plain integer, so a caller cannot leave it out and must choose a value for the
// first fetch.
std::expected<NotificationsResp, ApiError> api_notifications(const ApiClient& api,
                                                             std::string_view token,
                                                             std::int64_t since) {
    return fetch<NotificationsResp>(
        api, get_request(Query("/notifications").number("since", since), token));
}

std::expected<void, ApiError> api_notifications_read(const ApiClient& api, std::string_view token,
                                                     std::int64_t up_to) {
    // A bound of 42 is sent as {"upTo":42}.
    return fetch_ok(api, post_request("/notifications/read", token, json::encode(UpToBody{up_to})));
}

std::expected<VersionResponse, ApiError> api_version(const ApiClient& api) {
    return fetch<VersionResponse>(api, get_request("/version", kNoBearer));
}

}  // namespace velka::api
