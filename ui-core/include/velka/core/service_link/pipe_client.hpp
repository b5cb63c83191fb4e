#pragma once

// The client's side of the service's socket: one JSON line each way, on a connection of its own
// per request, or on one kept by a `PipeSession` for the questions asked over and over.

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "velka/common/pipe_protocol.hpp"

namespace velka::platform {
class LocalStream;
}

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

// One connection kept for the questions asked over and over (the tunnel's status every half
// second, the traffic counters): no new socket, connect, peer check and close each time. Only for
// requests that may be sent twice: a kept connection the service dropped is found out on use and
// the request sent once more on a new one. The service drops a connection idle for 5 s, so one
// left longer than `kKeptFor` is not used again. Safe from any thread; a request made while
// another is under way uses a connection of its own rather than wait behind it.
class PipeSession {
  public:
    static constexpr std::chrono::milliseconds kKeptFor{2000};

    PipeSession();
    ~PipeSession();
    PipeSession(const PipeSession&) = delete;
    PipeSession& operator=(const PipeSession&) = delete;

    // As `pipe_request_timeout`.
    std::expected<common::Response, std::string> request_timeout(
        const common::Request& request, const PipeClientOptions& options = {});

  private:
    std::mutex lock_;
    std::unique_ptr<platform::LocalStream> stream_;
    std::filesystem::path path_;  // the socket `stream_` is connected to
    std::chrono::steady_clock::time_point last_reply_;
};

// Whether the service answers on its socket: a connection is accepted, or every slot is busy.
bool service_pipe_exists(const std::filesystem::path& socket_path = {});

}  // namespace velka::core
