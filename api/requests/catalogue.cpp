/*
 * Fetches the tariff list and starts a trial, each with the caller's token. Options travel in the
 * query string even for the trial, a POST whose body is an empty JSON object.
 */
#include "velka/api/requests/catalogue.hpp"

#include "velka/api/request_frame.hpp"

namespace velka::api {

std::expected<TariffsResponse, ApiError> api_tariffs(const ApiClient& api, std::string_view token,
                                                     bool fresh) {
    return fetch<TariffsResponse>(api, get_request(Query("/tariffs").flag("fresh", fresh), token));
}

std::expected<TrialStartResponse, ApiError> api_trial_start(
    const ApiClient& api, std::string_view token, std::optional<std::string_view> prefer) {
    return fetch<TrialStartResponse>(
        api, post_request(Query("/trial/start").text("prefer", non_empty(prefer)), token, "{}"));
}

}  // namespace velka::api
