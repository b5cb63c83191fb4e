#pragma once

// Who of the clients that connect to the service's socket is served, and how many connections each
// user may hold at once. The pipe server asks before it reads a byte of a new connection, and tells
// of each connection it closes. Before a user is refused for holding too many, the connections of
// theirs whose client has gone while no server thread has seen the end yet (a starved machine
// leaves many such) are reaped through the server, so that they do not count; a reap that found
// none is not repeated within a pause, so that a user who holds live connections cannot make every
// refusal look at them all. Refusals are logged at a bounded rate, those left out counted in the
// next line, so that a user who connects in a loop cannot push out of the log the lines that
// explain a fault.
//
// Safe for concurrent use. The reaper is called without any lock of this class held, so it may
// release connections.

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "velka/common/log_rate.hpp"
#include "velka/platform/local_socket.hpp"
#include "velka/platform/user.hpp"
#include "velka/service/client_access.hpp"

namespace velka::service {

struct AdmissionPauses {
    std::chrono::milliseconds reap{100};  // after a reap that found nothing
    // Refusals logged: at most this many lines in any window, of either kind and any user.
    std::size_t refusal_lines = 10;
    std::chrono::milliseconds refusal_log{60'000};
};

class Admission {
  public:
    using Clock = std::chrono::steady_clock;
    // Closes the connections of a user whose client has gone; answers how many it closed.
    using Reaper = std::function<std::size_t(platform::UserId uid)>;

    using Pauses = AdmissionPauses;

    struct Refusal {
        std::string message;                  // for the client's error reply
        std::optional<std::string> log_line;  // for the service's log; none while it keeps quiet
    };

    Admission(PeerAccess access, std::size_t connections_per_user, Pauses pauses = {})
        : access_(access),
          per_user_limit_(connections_per_user),
          pauses_(pauses),
          refusal_log_(pauses.refusal_lines, pauses.refusal_log) {}

    // Admits a connection whose peer the system reported as `peer`, counted against its user until
    // `release`; answers that user, or why the connection is refused ("access denied",
    // "busy: too many open connections").
    std::expected<platform::UserId, Refusal> admit(
        const std::expected<platform::PeerCredentials, std::string>& peer, const Reaper& reap,
        Clock::time_point now = Clock::now());

    // A connection admitted for `uid` is closed.
    void release(platform::UserId uid);

    // The connections `uid` holds now.
    std::size_t held(platform::UserId uid) const;

  private:
    const PeerAccess access_;
    const std::size_t per_user_limit_;
    const Pauses pauses_;

    mutable std::mutex lock_;
    std::map<platform::UserId, std::size_t> held_;
    Clock::time_point next_reap_{};
    bool reaping_pays_ = false;  // the last reap closed something: the next may run at once
    common::LogRate refusal_log_;
};

}  // namespace velka::service
