#pragma once

// Messages between the desktop client and the tunnel service: one compact JSON object per
// line. Requests are tagged by "cmd", replies by "type".

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "velka/common/json_error.hpp"

namespace velka::common {

enum class ConnState : std::uint8_t { Idle = 0, Connecting = 1, Connected = 2, Error = 3 };

// "idle", "connecting", "connected", "error".
std::string_view conn_state_name(ConnState state);

struct Request {
    struct Ping {
        bool operator==(const Ping&) const = default;
    };
    struct Connect {
        std::string config_json;
        std::optional<std::string> server_code;
        bool kill_switch = false;
        bool operator==(const Connect&) const = default;
    };
    struct Disconnect {
        bool operator==(const Disconnect&) const = default;
    };
    struct Status {
        bool operator==(const Status&) const = default;
    };
    struct Stats {
        bool operator==(const Stats&) const = default;
    };
    struct Shutdown {
        bool operator==(const Shutdown&) const = default;
    };

    std::variant<Ping, Connect, Disconnect, Status, Stats, Shutdown> value;
    bool operator==(const Request&) const = default;
};

struct Response {
    struct Pong {
        bool operator==(const Pong&) const = default;
    };
    struct State {
        ConnState state = ConnState::Idle;
        std::optional<std::string> error;
        bool operator==(const State&) const = default;
    };
    struct Error {
        std::string message;
        bool operator==(const Error&) const = default;
    };
    struct Stats {
        std::uint64_t rx_bytes = 0;
        std::uint64_t tx_bytes = 0;
        bool operator==(const Stats&) const = default;
    };

    std::variant<Pong, State, Error, Stats> value;
    bool operator==(const Response&) const = default;
};

// Client side: the request's line, line feed included.
std::expected<std::string, json::Error> encode_request(const Request& request);
// Client side: the same line handed to `sink` in pieces of about `piece` bytes, so that a
// configuration of megabytes is sent without a second copy of it; stops early, giving false, when
// `sink` gives false.
bool write_request(const Request& request, std::size_t piece,
                   const std::function<bool(std::string_view)>& sink);
// Client side: one reply line without its line feed.
json::Result<Response> decode_response(std::string_view line);

// Service side: one request line without its line feed.
json::Result<Request> decode_request(std::string_view line);
// Service side: appends the reply's JSON (no line feed) to `out`.
void encode_response(const Response& response, std::string& out);

}  // namespace velka::common
