#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "velka/platform/local_socket.hpp"
#include "velka/service/client_access.hpp"

namespace velka::service {

// A request line longer than this is refused and its connection closed; it still holds a whole
// sing-box configuration with room to spare.
inline constexpr std::size_t kMaxRequestLine = 8 * 1024 * 1024;

// Turns one request line (without its line feed) into one reply line (without its line feed).
// Called on a server thread, several at once for different connections; may block for seconds.
using LineHandler = std::function<std::string(std::string_view line)>;
// Builds the reply line of an `Error` with the given message.
using ErrorReply = std::function<std::string(std::string_view message)>;

// The service's local socket: lines of JSON in both directions. Only root and the served user
// are answered; requests of one connection are answered in order, those of different
// connections at the same time; a connection waiting for its client holds no thread.
class PipeServer {
  public:
    // Takes the instance lock beside the socket and binds the socket (creating its folder, 0755,
    // when missing), replacing the stale socket of a dead service. Fails when another service
    // holds the lock.
    static std::expected<PipeServer, std::string> listen(const std::filesystem::path& socket_path);

    // Accepts and serves clients until the process ends.
    [[noreturn]] void serve(PeerAccess access, LineHandler handle, ErrorReply error_reply);

    // Removes the socket file; for the orderly end of the process.
    void remove_socket() { listener_.remove_socket(); }

  private:
    explicit PipeServer(platform::LocalListener listener) : listener_(std::move(listener)) {}

    platform::LocalListener listener_;
};

}  // namespace velka::service
