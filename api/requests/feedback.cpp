#include "velka/api/requests/feedback.hpp"

#include "request_helpers.hpp"

namespace velka::api {

namespace {

struct RatingBody {
    std::int64_t rating = 0;

    static constexpr std::string_view json_name = "RatingBody";
    static constexpr auto json_fields = std::make_tuple(json::field("rating", &RatingBody::rating));
};

}  // namespace

std::expected<FeedbackMineResp, ApiError> api_feedback_mine(const ApiClient& api,
                                                            std::string_view token) {
    return detail::fetch<FeedbackMineResp>(api, detail::bearer_get("/feedback/mine", token));
}

std::expected<void, ApiError> api_feedback_seen(const ApiClient& api, std::string_view token) {
    return detail::fetch_ok(api, detail::bearer_post("/feedback/mine/seen", token, "{}"));
}

std::expected<void, ApiError> api_support_rate(const ApiClient& api, std::string_view token,
                                               std::int64_t rating) {
    return detail::fetch_ok(
        api, detail::bearer_post("/support/rate", token, json::encode(RatingBody{rating})));
}

}  // namespace velka::api
