#pragma once

// The one procedure every backend request follows: walk the candidate origins until one answers,
// remember it, then read the reply as a record (`read_json`) or as a bare status (`expect_ok`).
//
// A request function is `send_with_failover` followed by exactly one reply step:
//
//   auto response = send_with_failover(api, {.method = Method::Get, .path = "/tariffs",
//                                            .token = token, .failover_on_timeout = true});
//   if (!response) return std::unexpected(response.error());
//   return read_json<TariffsResponse>(*response);

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "velka/api/client.hpp"
#include "velka/api/error.hpp"
#include "velka/api/records/signin.hpp"
#include "velka/common/json.hpp"

namespace velka::api {

struct BackendRequest {
    Method method = Method::Get;
    // Begins with "/" and carries its query; appended to origin + `base_path`.
    std::string path{};
    // Sent as "Authorization: Bearer {token}" when present.
    std::optional<std::string> token{};
    // Compact JSON; GET requests send none. A POST without data sends "{}".
    std::optional<std::string> body{};
    // Replaces the client's whole-request time-out (20 s) for this request only.
    std::optional<std::chrono::milliseconds> timeout{};
    // A POST with a form sends it as multipart/form-data instead of `body`, built afresh for
    // every origin tried.
    std::optional<std::vector<FormPart>> form{};
    // Whether an expired request time-out moves on to the next origin (set for every GET, clear
    // for every POST, so that a POST is never sent twice).
    bool failover_on_timeout = false;
};

struct BackendResponse {
    std::string origin{};  // the origin that answered
    HttpResponse http{};
};

// The response of the first origin that answered, whatever its status, or `Network`.
std::expected<BackendResponse, ApiError> send_with_failover(const ApiClient& api,
                                                            const BackendRequest& request);

// Success for 200..299; otherwise the error of the status and the error body.
std::expected<void, ApiError> expect_ok(const BackendResponse& response);

// The error of a status outside 200..299, reading the body as `ApiErrorBody` (an empty one when
// it does not decode).
ApiError error_from_reply(std::uint16_t status, std::string_view body);

// The record of a 2xx reply, `Decode` when it does not fit, or the error of another status.
template <class T>
std::expected<T, ApiError> read_json(const BackendResponse& response) {
    if (response.http.body_error) {
        return std::unexpected(ApiError{ApiError::Network{*response.http.body_error}});
    }
    const auto status = response.http.status;
    if (status < 200 || status > 299) {
        return std::unexpected(error_from_reply(status, response.http.body));
    }
    auto record = common::json::decode<T>(response.http.body);
    if (!record) return std::unexpected(ApiError{ApiError::Decode{record.error().message}});
    return std::move(*record);
}

// Unreserved bytes (A-Z a-z 0-9 - . _ ~) kept; every other byte as "%" and two upper-case hex.
std::string percent_encode(std::string_view text);

// path + "?" + "prefer=..." / "userServiceId=..." / "fresh=1" joined by "&", each only when
// given; the path unchanged when none is.
std::string build_query(std::string_view path, std::optional<std::string_view> prefer,
                        std::optional<std::int64_t> user_service_id, bool fresh);

}  // namespace velka::api
