#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <variant>

#include "velka/platform/local_socket.hpp"
#include "velka/service/client_access.hpp"

namespace velka::service {

// A request line longer than this is refused and its connection closed; it still holds a whole
// sing-box configuration with room to spare.
inline constexpr std::size_t kMaxRequestLine = 8 * 1024 * 1024;

// What one client can hold of the service. The client sends each request line at once and
// needs a handful of connections; a client that holds more, or is slower, is turned away with an
// error reply rather than starving everybody else, root included.
struct ServerLimits {
    // For the whole of each request line, counted from the connection (or the previous reply).
    std::chrono::milliseconds line_deadline{5000};
    std::size_t connections_per_user = 128;
    // Bytes received and not yet answered, across all connections.
    std::size_t buffered_bytes = 32 * 1024 * 1024;
};

// What a request line comes to: its reply line (without its line feed) at once, or the work
// that may take seconds (starting or stopping the tunnel) and then yields the reply line.
using LongWork = std::function<std::string()>;
using Answer = std::variant<std::string, LongWork>;
// Builds the reply line of an `Error` with the given message.
using ErrorReply = std::function<std::string(std::string_view message)>;

struct RequestHandlers {
    // Decodes one request line (without its line feed), once. A request that needs no tunnel
    // operation is answered right there, on the thread that read it; long work is run by a
    // server thread of its own, one request after the other, so that it never holds up the quick
    // ones.
    std::function<Answer(std::string_view line)> answer;
    ErrorReply error_reply;
};

// The service's local socket: lines of JSON in both directions. Only root and the served user
// are answered (`Admission` decides, and counts each user's connections); requests of one
// connection are answered in order, those of different connections at the same time. A refused
// connection gets its error reply and is closed gracefully, so a client that sends its request
// after the refusal came still reads it. A fixed set of threads serves every connection, each from
// a set of ready sockets of its own: the one that accepts answers what has arrived at once and
// hands newcomers to the others while its own clients are at work; a connection waiting for its
// client holds no thread.
class PipeServer {
  public:
    // Takes the instance lock beside the socket and binds the socket (creating its folder, 0755,
    // when missing), replacing the stale socket of a dead service. Fails as Taken when another
    // service holds the lock.
    static std::expected<PipeServer, platform::ClaimError> listen(
        const std::filesystem::path& socket_path);

    // Accepts and serves clients until the process ends.
    [[noreturn]] void serve(PeerAccess access, RequestHandlers handlers, ServerLimits limits);

    // Removes the socket file; for the orderly end of the process.
    void remove_socket() { listener_.remove_socket(); }

  private:
    explicit PipeServer(platform::LocalListener listener) : listener_(std::move(listener)) {}

    platform::LocalListener listener_;
};

}  // namespace velka::service
