#include "velka/api/requests/notifications.hpp"

#include "velka/api/request_frame.hpp"

namespace velka::api {

std::expected<NotificationsResp, ApiError> api_notifications(const ApiClient& api,
                                                             std::string_view token,
                                                             std::int64_t since) {
    return fetch<NotificationsResp>(
        api, get_request(Query("/notifications").number("since", since), token));
}

}  // namespace velka::api
