/*
 * Sends a backend request to the candidate origins in turn until one answers, with helpers to
 * build the request and judge the reply. A path composed with Query goes into get_request or
 * post_request, then through send_with_failover, and the reply through expect_ok; fetch_ok joins
 * the last two for callers that need no body. The resolver is the shared state: it supplies the
 * candidates and is told which one worked.
 */
#include "velka/api/request_frame.hpp"

#include <fmt/format.h>

#include "velka/common/log_store.hpp"

namespace velka::api {

std::expected<BackendResponse, ApiError> send_with_failover(const ApiClient& api,
                                                            const BackendRequest& request) {
    const std::vector<std::string> candidates = api.resolver->candidates();
    // Read before the loop, ahead of mark_good, and used only to log when a different origin
    // answers.
    const std::string current = api.resolver->current_base();
    std::optional<std::string> last_error;

    for (const auto& origin : candidates) {
        HttpRequest http{
            .method = request.method,
            .url = origin + api.base_path + request.path,
            .bearer_token = request.token,
            .json_body = request.method == Method::Post ? request.body : std::nullopt,
            .timeout = request.timeout,
            .form = request.method == Method::Post ? request.form : std::nullopt,
        };
        auto sent = api.http->send(http);
        // Any HTTP reply counts, even a 500: the origin was reached, so no other is tried and it
        // is marked good. Bad statuses are left to expect_ok.
        if (sent) {
            if (origin != current) common::write_log_line("app", "backend: using " + origin);
            api.resolver->mark_good(origin);
            return BackendResponse{origin, std::move(*sent)};
        }
        const TransportError& error = sent.error();
        // A failed connect means the request never arrived, so it can be repeated elsewhere. After
        // a timeout the server may already have acted, so only requests that permit it move on;
        // other failures end the loop at once.
        const bool next = error.kind == TransportFailure::Connect ||
                          (error.kind == TransportFailure::Timeout && request.failover_on_timeout);
        if (!next) return std::unexpected(ApiError{ApiError::Network{error.message}});
        last_error = error.message;
    }
    // The built-in origin is always a candidate, so an error was always remembered.
    return std::unexpected(ApiError{ApiError::Network{
        last_error.value_or("candidates список не бывает пуст (builtin всегда есть)")}});
}

ApiError error_from_reply(std::uint16_t status, std::string_view body) {
    auto decoded = common::json::decode<ApiErrorBody>(body);
    // A body that does not decode still keeps its status: an unreadable 401 becomes Unauthorized
    // all the same.
    return error_from_status(status, decoded ? *decoded : ApiErrorBody{});
}

std::expected<void, ApiError> expect_ok(const BackendResponse& response) {
    // Comes before the status, because a reply can carry 200 and still have an incomplete body.
    if (response.http.body_error) {
        return std::unexpected(ApiError{ApiError::Network{*response.http.body_error}});
    }
    const auto status = response.http.status;
    if (status < 200 || status > 299) {
        return std::unexpected(error_from_reply(status, response.http.body));
    }
    return {};
}

std::string percent_encode(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    // Works on bytes, not characters. The unsigned type matters: a negative char would make `c >>
    // 4` a negative index. A space (0x20) becomes "%20", and a two-byte UTF-8 letter becomes two
    // escapes.
    for (unsigned char c : text) {
        const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                                (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' ||
                                c == '~';
        if (unreserved) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0x0f]);
        }
    }
    return out;
}

BackendRequest get_request(std::string path, std::optional<std::string_view> token) {
    return {.method = Method::Get,
            .path = std::move(path),
            .token = token ? std::optional<std::string>(*token) : std::nullopt,
            .failover_on_timeout = true};
}

BackendRequest post_request(std::string path, std::optional<std::string_view> token,
                            std::string body) {
    // No failover on timeout: the first origin may have carried out the request, and a second
    // would do it again.
    return {.method = Method::Post,
            .path = std::move(path),
            .token = token ? std::optional<std::string>(*token) : std::nullopt,
            .body = std::move(body),
            .failover_on_timeout = false};
}

std::expected<void, ApiError> fetch_ok(const ApiClient& api, const BackendRequest& request) {
    auto response = send_with_failover(api, request);
    if (!response) return std::unexpected(std::move(response.error()));
    return expect_ok(*response);
}

Query& Query::text(std::string_view key, std::optional<std::string_view> value) {
    // An absent value leaves the parameter out, while an empty one still writes "key=". Use
    // non_empty to drop both.
    if (value) add(key, percent_encode(*value));
    return *this;
}

Query& Query::number(std::string_view key, std::optional<std::int64_t> value) {
    if (value) add(key, fmt::format("{}", *value));
    return *this;
}

Query& Query::flag(std::string_view key, bool set) {
    // False writes nothing at all rather than a 0.
    if (set) add(key, "1");
    return *this;
}

// The key is written as it stands, so it must need no escaping; callers encode the value. From
// "/a", text("x", "1") and then flag("y", true) give "/a?x=1&y=1".
void Query::add(std::string_view key, std::string_view encoded_value) {
    path_ += has_parts_ ? '&' : '?';
    has_parts_ = true;
    path_ += key;
    path_ += '=';
    path_ += encoded_value;
}

std::optional<std::string_view> non_empty(std::optional<std::string_view> text) {
    if (text && text->empty()) return std::nullopt;
    return text;
}

}  // namespace velka::api
