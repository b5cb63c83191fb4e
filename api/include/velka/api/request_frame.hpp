#pragma once

// The one procedure every backend request follows: walk the candidate origins until one answers,
// remember it, then read the reply as a record (`read_json`) or as a bare status (`expect_ok`).
//
// A request function is one row: its request and its reply step, `send_with_failover` once and
// then exactly one step.
//
//   return fetch<TariffsResponse>(api, get_request(Query("/tariffs").flag("fresh", fresh), token));
//   return fetch_ok(api, post_request("/feedback/mine/seen", token, "{}"));
//
// A function with a reply step of its own calls `send_with_failover` and reads the response.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

// ---- the rows of the request functions ----

// The bearer of the requests sent before there is a session.
inline constexpr std::optional<std::string_view> kNoBearer{};

// A GET: a time-out moves on to the next origin, since a GET may be repeated.
BackendRequest get_request(std::string path, std::optional<std::string_view> token);

// A POST of a JSON body: never repeated at another origin after a time-out, since the first one
// may already have acted on it.
BackendRequest post_request(std::string path, std::optional<std::string_view> token,
                            std::string body);

// The request, then `read_json`.
template <class T>
std::expected<T, ApiError> fetch(const ApiClient& api, const BackendRequest& request) {
    auto response = send_with_failover(api, request);
    if (!response) return std::unexpected(std::move(response.error()));
    return read_json<T>(*response);
}

// The request, then `expect_ok`.
std::expected<void, ApiError> fetch_ok(const ApiClient& api, const BackendRequest& request);

// Unreserved bytes (A-Z a-z 0-9 - . _ ~) kept; every other byte as "%" and two upper-case hex.
std::string percent_encode(std::string_view text);

// An endpoint path with its query, built part by part in the order of the calls: a part whose
// value is not given is left out, and a path without parts has no "?".
class Query {
  public:
    explicit Query(std::string path) : path_(std::move(path)) {}

    // key=text, percent-encoded so that it can never add parameters; an empty text gives "key=".
    Query& text(std::string_view key, std::optional<std::string_view> value);
    // key=decimal, with "-" for a negative number.
    Query& number(std::string_view key, std::optional<std::int64_t> value);
    // key=1 when set.
    Query& flag(std::string_view key, bool set);

    // A query stands wherever a request takes its path.
    operator std::string() const { return path_; }

  private:
    void add(std::string_view key, std::string_view encoded_value);

    std::string path_;
    bool has_parts_ = false;
};

// The text when it is given and not empty, for the queries that leave an empty value out.
std::optional<std::string_view> non_empty(std::optional<std::string_view> text);

}  // namespace velka::api
