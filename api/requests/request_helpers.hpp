#pragma once

// Shapes of the request descriptions shared by the request functions of this folder.

#include <expected>
#include <string>
#include <string_view>

#include "velka/api/request_frame.hpp"

namespace velka::api::detail {

// A GET with the bearer; a time-out moves on to the next origin, since a GET may be repeated.
inline BackendRequest bearer_get(std::string path, std::string_view token) {
    BackendRequest request;
    request.method = Method::Get;
    request.path = std::move(path);
    request.token = std::string(token);
    request.failover_on_timeout = true;
    return request;
}

// A POST with the bearer and a JSON body; never repeated at another origin after a time-out,
// since the first one may already have acted on it.
inline BackendRequest bearer_post(std::string path, std::string_view token, std::string body) {
    BackendRequest request;
    request.method = Method::Post;
    request.path = std::move(path);
    request.token = std::string(token);
    request.body = std::move(body);
    request.failover_on_timeout = false;
    return request;
}

template <class T>
std::expected<T, ApiError> fetch(const ApiClient& api, const BackendRequest& request) {
    auto response = send_with_failover(api, request);
    if (!response) return std::unexpected(std::move(response.error()));
    return read_json<T>(*response);
}

inline std::expected<void, ApiError> fetch_ok(const ApiClient& api, const BackendRequest& request) {
    auto response = send_with_failover(api, request);
    if (!response) return std::unexpected(std::move(response.error()));
    return expect_ok(*response);
}

}  // namespace velka::api::detail
