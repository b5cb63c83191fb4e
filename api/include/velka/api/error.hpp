#pragma once

// The one error value of a backend call, its mapping from HTTP statuses, and the Russian texts the
// user sees for it.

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

// How a reply that is read by its status alone turned out.
enum class StatusClass : std::uint8_t {
    Success,   // 200..299
    Conflict,  // 409
    Other,
};
StatusClass status_class(std::uint16_t status);

}  // namespace velka::api
