#pragma once

// The one error value of a backend call, its mapping from HTTP statuses, and the Russian texts the
// user sees for it. Also the readers of the WireGuard session replies that several requests share.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace velka::api {

struct ApiErrorBody;

struct ApiError {
    // A transport failure: no origin reachable, a time-out, a broken or unreadable reply.
    struct Network {
        std::string message{};
        bool operator==(const Network&) const = default;
    };
    struct Unauthorized {
        bool operator==(const Unauthorized&) const = default;
    };
    struct RateLimited {
        bool operator==(const RateLimited&) const = default;
    };
    // Any other status outside 200..299, with the backend's machine code and optional user hint.
    struct Api {
        std::uint16_t status = 0;
        std::string code{};
        std::optional<std::string> hint{};
        bool operator==(const Api&) const = default;
    };
    // A 2xx reply that does not fit its record; the text is the JSON reader's message.
    struct Decode {
        std::string message{};
        bool operator==(const Decode&) const = default;
    };

    std::variant<Network, Unauthorized, RateLimited, Api, Decode> value;

    template <class T>
    bool is() const {
        return std::holds_alternative<T>(value);
    }
    bool operator==(const ApiError&) const = default;
};

// Diagnostic rendering: the variant name followed by its data, e.g. `Api { status: 400, code: "x",
// hint: None }`. Never shown to the user.
std::string describe(const ApiError& error);

// 401 -> Unauthorized, 429 -> RateLimited (body not consulted); any other status -> Api.
ApiError error_from_status(std::uint16_t status, const ApiErrorBody& body);

// The Russian sentence a command shows for a failed backend call.
std::string user_message(const ApiError& error);

// 0 for 200..299, 1 for 409, 2 for anything else.
int status_class(std::uint16_t status);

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

}  // namespace velka::api
