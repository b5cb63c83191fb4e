#pragma once

// The client's side of the service's socket: one connection per request, one JSON line each way.

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "velka/common/pipe_protocol.hpp"

namespace velka::core {

struct PipeClientOptions {
    // Empty: the service's socket of this system (platform::service_socket_path()).
    std::filesystem::path socket_path;
    // The whole call's limit in `pipe_request_timeout`: busy tries, write and read.
    std::chrono::milliseconds timeout{20000};
    // Opens made while every connection slot of the service is taken, and the pause after each.
    int busy_tries = 25;
    std::chrono::milliseconds busy_wait{120};
};

// Opens the socket (retrying while the service is busy), checks that it is served by root or by
// this user, sends `request` and decodes the first reply line. A `Response` of the kind `Error` is
// a result like any other. Failures carry a text for the user.
std::expected<common::Response, std::string> pipe_request(const common::Request& request,
                                                          const PipeClientOptions& options = {});

// `pipe_request` within `options.timeout`; "служба не ответила (таймаут)" when it runs out.
std::expected<common::Response, std::string> pipe_request_timeout(
    const common::Request& request, const PipeClientOptions& options = {});

// Whether the service answers on its socket: a connection is accepted, or every slot is busy.
bool service_pipe_exists(const std::filesystem::path& socket_path = {});

}  // namespace velka::core
