#pragma once

// The account's tunnel on the backend: the configuration it issues for a service, and the
// WireGuard session that one device at a time may hold: the busy answer and the acquire outcome
// that several requests read, and the heartbeat that keeps a held session alive.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "velka/api/client.hpp"
#include "velka/api/error.hpp"

namespace velka::api {

// The backend's answer that another device holds the account's WireGuard session.
struct WgBusy {
    std::optional<std::string> holder_label{};
    bool holder_stale = false;
    std::int64_t free_in_sec = 0;
    bool operator==(const WgBusy&) const = default;
};

struct WgAcquireResult {
    struct Acquired {
        std::int64_t user_service_id = 0;
        bool operator==(const Acquired&) const = default;
    };
    struct Busy {
        WgBusy busy;
        bool operator==(const Busy&) const = default;
    };
    struct NoActiveWg {
        bool operator==(const NoActiveWg&) const = default;
    };
    struct Other {
        bool operator==(const Other&) const = default;
    };

    std::variant<Acquired, Busy, NoActiveWg, Other> value;
    bool operator==(const WgAcquireResult&) const = default;
};

WgAcquireResult parse_wg_acquire(std::uint16_t status, std::string_view body);

// A `WgBusy` when the body is a JSON object whose "error" is exactly "wg_busy"; the status is not
// looked at.
std::optional<WgBusy> parse_wg_busy(std::string_view body);

// The tunnel configuration exactly as the backend sent it (not parsed: it may be empty or not
// JSON), or the answer that another device holds the account's WireGuard session. The text holds
// the user's private keys: it is never logged and never put into an error.
using VpnConfigReply = std::variant<std::string, WgBusy>;

// GET /vpn-config with "server" (left out when "auto", which leaves the choice to the backend),
// "prefer" (an empty one included), "userServiceId" when given, and always "awg=1". A 409 with
// "error" "wg_busy" is the busy answer; every other status outside 200..299 is an error.
std::expected<VpnConfigReply, ApiError> api_vpn_config(const ApiClient& api, std::string_view token,
                                                       std::optional<std::string_view> server,
                                                       std::optional<std::string_view> prefer,
                                                       std::optional<std::int64_t> user_service_id);

// POST /wg/session/heartbeat {"userServiceId":N}: the class of the answer's status (409 means
// another device took the session over); the body is never read. Fails only with `Network`.
std::expected<StatusClass, ApiError> api_wg_heartbeat(const ApiClient& api, std::string_view token,
                                                      std::int64_t user_service_id);

}  // namespace velka::api
