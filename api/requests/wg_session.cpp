/*
 * Fetches VPN configurations and manages the WireGuard session through acquire, heartbeat and
 * release calls. A conflict is an expected outcome here: a 409 whose error is "wg_busy" becomes a
 * WgBusy value telling who holds the session and when it frees up, not an ApiError. Acquire and
 * configuration replies share read_wg_busy for that. The parse functions work on a status or body
 * alone and do no network work. The service id ties the calls together, as heartbeat and release
 * must name one.
 */
#include "velka/api/requests/wg_session.hpp"

#include <limits>

#include "velka/api/records/request_bodies.hpp"
#include "velka/api/request_frame.hpp"

namespace velka::api {

namespace {

// An integer member within the signed 64-bit range; fractions, exponents, other types give 0.
std::int64_t i64_member(const json::Value& body, std::string_view key) {
    const json::Value* v = body.find(key);
    // A missing member gives 0 too, so callers cannot tell it from a real 0.
    if (v == nullptr) return 0;
    // The parsed value may hold an integer as signed or unsigned, so both alternatives are tried.
    if (const auto* i = std::get_if<std::int64_t>(&v->data())) return *i;
    if (const auto* u = std::get_if<std::uint64_t>(&v->data())) {
        // The comparison must precede the cast, which would turn larger values negative:
        // 9223372036854775807 is returned as it is, while 9223372036854775808 gives 0.
        return *u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                   ? static_cast<std::int64_t>(*u)
                   : 0;
    }
    return 0;
}

// A missing member or one that is not a string counts as no match; the comparison is exact,
// including case.
bool string_member_is(const json::Value& body, std::string_view key, std::string_view expected) {
    const json::Value* v = body.find(key);
    return v != nullptr && v->as_string() != nullptr && *v->as_string() == expected;
}

// Members that are missing or of the wrong type leave the label and stale flag at their defaults,
// so a sparse reply still yields a usable WgBusy. Callers check first that the error is "wg_busy".
WgBusy read_wg_busy(const json::Value& body) {
    WgBusy busy;
    if (const json::Value* label = body.find("holderLabel"); label && label->as_string()) {
        busy.holder_label = *label->as_string();
    }
    if (const json::Value* stale = body.find("holderStale"); stale && stale->as_bool()) {
        busy.holder_stale = *stale->as_bool();
    }
    busy.free_in_sec = i64_member(body, "freeInSec");
    return busy;
}

// {"label","userServiceId"}, each null when not given.
struct WgAcquireBody {
    std::optional<std::string> label;
    std::optional<std::int64_t> user_service_id;

    static constexpr std::string_view json_name = "WgAcquireBody";
    // Neither field uses omit_when_absent, so both keys are present even when the values are not
    // given, unlike "referrerId" in the sign-up bodies.
    static constexpr auto json_fields =
        std::make_tuple(json::field("label", &WgAcquireBody::label),
                        json::field("userServiceId", &WgAcquireBody::user_service_id));
};

// A body that is not JSON reads as null, so every member lookup finds nothing.
json::Value parse_or_null(std::string_view body) {
    auto value = json::parse_value(body);
    return value ? std::move(*value) : json::Value();
}

}  // namespace

// The status is judged before the body. Any 2xx gives Acquired, with id 0 if the reply names none.
// A 409 needs a known error as well: {"error":"wg_busy","freeInSec":30} gives Busy with 30
// seconds, while a 409 with another error, like any other status, gives Other.
WgAcquireResult parse_wg_acquire(std::uint16_t status, std::string_view body) {
    const json::Value value = parse_or_null(body);
    if (status >= 200 && status <= 299) {
        return {WgAcquireResult::Acquired{i64_member(value, "userServiceId")}};
    }
    if (status == 409) {
        if (string_member_is(value, "error", "no_active_wg"))
            return {WgAcquireResult::NoActiveWg{}};
        if (string_member_is(value, "error", "wg_busy")) {
            return {WgAcquireResult::Busy{read_wg_busy(value)}};
        }
    }
    return {WgAcquireResult::Other{}};
}

// Looks at the body only, so the caller must check for status 409 itself. Returns nullopt for text
// that is not JSON or that carries another error.
std::optional<WgBusy> parse_wg_busy(std::string_view body) {
    const json::Value value = parse_or_null(body);
    if (!string_member_is(value, "error", "wg_busy")) return std::nullopt;
    return read_wg_busy(value);
}

std::expected<VpnConfigReply, ApiError> api_vpn_config(
    const ApiClient& api, std::string_view token, std::optional<std::string_view> server,
    std::optional<std::string_view> prefer, std::optional<std::int64_t> user_service_id) {
    // "auto" means no particular server, so it is turned into an absent value. An already absent
    // server compares unequal and is left alone.
    if (server == "auto") server.reset();
    auto response =
        send_with_failover(api, get_request(Query("/vpn-config")
                                                .text("server", server)
                                                .text("prefer", prefer)
                                                .number("userServiceId", user_service_id)
                                                .flag("awg", true),
                                            token));
    if (!response) return std::unexpected(std::move(response.error()));
    HttpResponse& http = response->http;
    // Checked before the status, so that a configuration cut off in transit is not returned as a
    // success.
    if (http.body_error) return std::unexpected(ApiError{ApiError::Network{*http.body_error}});
    if (status_class(http.status) == StatusClass::Success) {
        // The configuration is passed on as raw text; nothing here parses or checks it.
        return VpnConfigReply{std::move(http.body)};
    }
    if (http.status == 409) {
        // A busy session is returned as a value, so callers must see which kind of VpnConfigReply
        // they hold. A 409 for another reason falls through to error_from_reply.
        if (auto busy = parse_wg_busy(http.body)) return VpnConfigReply{std::move(*busy)};
    }
    return std::unexpected(error_from_reply(http.status, http.body));
}

WgAcquireResult api_wg_acquire(const ApiClient& api, std::string_view token,
                               std::optional<std::int64_t> user_service_id,
                               std::optional<std::string_view> label) {
    const WgAcquireBody body{label ? std::optional<std::string>(*label) : std::nullopt,
                             user_service_id};
    auto response =
        send_with_failover(api, post_request("/wg/session/acquire", token, json::encode(body)));
    // The result type has no place for an ApiError, so a failed send is reported as Other.
    if (!response) return {WgAcquireResult::Other{}};
    const HttpResponse& http = response->http;
    // A body that could not be read is passed as an empty view, which parses as null. The status
    // still counts: a 409 then gives Other, since its error is unknown.
    return parse_wg_acquire(http.status, http.body_error ? std::string_view() : http.body);
}

// The outcome is dropped, so a caller cannot learn whether the release reached the backend and
// must not rely on it.
void api_wg_release(const ApiClient& api, std::string_view token, std::int64_t user_service_id) {
    (void)send_with_failover(api, post_request("/wg/session/release", token,
                                               json::encode(UserServiceBody{user_service_id})));
}

// An error means that no reply came. Any reply counts as a value, so a rejected heartbeat is seen
// in the StatusClass and not in the error branch.
std::expected<StatusClass, ApiError> api_wg_heartbeat(const ApiClient& api, std::string_view token,
                                                      std::int64_t user_service_id) {
    auto response =
        send_with_failover(api, post_request("/wg/session/heartbeat", token,
                                             json::encode(UserServiceBody{user_service_id})));
    if (!response) return std::unexpected(std::move(response.error()));
    return status_class(response->http.status);
}

}  // namespace velka::api
