#pragma once

// The one local stream socket of the project: the service's socket, the client's requests to it
// and the single-instance hand-over all use it, and keep only their own policy (who may connect,
// what a message means). A listener claims a path and accepts streams; a stream connects, names
// its peer's user and reads and writes with a deadline on every wait. On Linux: a Unix stream
// socket.
//
// Nothing here is safe for concurrent use of one object, except `LocalListener::accept` (any
// number of threads may wait in it) and `ReadinessSet` (any number of threads may wait, watch and
// forget at once; each readiness is reported to one of them).

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "velka/platform/unique_fd.hpp"
#include "velka/platform/user.hpp"

namespace velka::platform {

// When a wait gives up. No value waits as long as it takes; a time already past takes only what
// is ready at once.
using Deadline = std::optional<std::chrono::steady_clock::time_point>;

struct StreamError {
    enum class Kind {
        TimedOut,  // the deadline came first
        Busy,      // connect: the listener's queue of unaccepted connections is full
        Closed,    // read: the peer closed its end (a partial line stays buffered)
        TooLong,   // read_line: more than the cap arrived without a line feed
        Failed,    // the system's error, in `message`
    };
    Kind kind;
    std::string message;  // the system's text ("... (os error N)") for Failed
};

// Who is at the other end, as the system reports it when the connection was made.
struct PeerCredentials {
    UserId uid = 0;
    std::int64_t pid = 0;
};

// One end of a connection, with the bytes received but not yet taken as lines.
class LocalStream {
  public:
    LocalStream() = default;
    LocalStream(LocalStream&&) noexcept = default;
    LocalStream& operator=(LocalStream&&) noexcept = default;

    // Connects to the listener at `path`. While its queue is full the attempt is repeated until
    // the deadline, then Busy; any other failure is Failed with the system's text at once.
    static std::expected<LocalStream, StreamError> connect(const std::filesystem::path& path,
                                                           Deadline deadline);

    explicit operator bool() const { return fd_.valid(); }

    std::expected<PeerCredentials, std::string> peer() const;

    // Waits for bytes and appends what has arrived (at least one byte) to the buffer.
    // Closed at the end of the peer's data.
    std::expected<std::size_t, StreamError> read_some(Deadline deadline);

    // The first line of the buffer, without its line feed (nothing is trimmed), reading as long as
    // there is none. TooLong once more than `max_bytes` are buffered without a line feed.
    std::expected<std::string, StreamError> read_line(std::size_t max_bytes, Deadline deadline);

    // Without waiting: whether the peer has closed its end with nothing left to read.
    bool peer_gone() const;

    // The bytes received and not yet taken by read_line.
    std::string_view buffered() const { return buffer_; }
    std::string take_buffered();

    // Writes all of `bytes`; a write that takes nothing fails with "failed to write whole buffer".
    // A peer that has gone is an error, never a signal.
    std::expected<void, StreamError> write_all(std::string_view bytes, Deadline deadline = {});

    // Ends this side's data; the peer reads the end while it can still write back.
    std::expected<void, std::string> shutdown_write();

  private:
    friend class LocalListener;
    friend class ReadinessSet;
    explicit LocalStream(UniqueFd fd) : fd_(std::move(fd)) {}

    UniqueFd fd_;
    std::string buffer_;
    std::size_t searched_ = 0;  // bytes at the start of buffer_ known to hold no line feed
    // A readiness set holds it: watching it again only re-arms it.
    mutable bool watched_ = false;
};

struct ListenOptions {
    // Who may open the socket file at all (rw bits for owner, group, others); the peer check of
    // the server decides who is served.
    std::uint32_t socket_mode = 0600;
    // Connections the system queues before they are accepted (the system may allow fewer).
    int backlog = 4096;
};

struct ClaimError {
    enum class Kind {
        Taken,   // another live process holds the path's lock
        Failed,  // `message` says why
    };
    Kind kind;
    std::string message;
};

// The listening end, owner of its path for as long as it lives.
class LocalListener {
  public:
    LocalListener(LocalListener&& other) noexcept
        : path_(std::move(other.path_)),
          lock_(std::move(other.lock_)),
          fd_(std::move(other.fd_)),
          non_blocking_(other.non_blocking_.load()) {}
    LocalListener& operator=(LocalListener&&) = delete;
    // Removes the socket file, then gives up the lock.
    ~LocalListener();

    // Takes the lock file "<socket_path>.lock" without waiting (Taken when a live process holds
    // it), removes the socket a dead holder left behind (but never a file of another kind), binds
    // and listens. The socket's folder must exist. Errors name the file concerned:
    // "socket path too long: P", "P exists and is not a socket", "P: <system text>".
    static std::expected<LocalListener, ClaimError> claim(const std::filesystem::path& socket_path,
                                                          const ListenOptions& options);

    // The next connection. An interrupted or aborted attempt is retried; Failed is a failure of
    // the listener itself (for example out of descriptors).
    std::expected<LocalStream, StreamError> accept(Deadline deadline = {});

    const std::filesystem::path& path() const { return path_; }

    // Removes the socket file now, for an orderly end of the process; the lock stays held.
    void remove_socket();

  private:
    friend class ReadinessSet;
    LocalListener(std::filesystem::path path, UniqueFd lock, UniqueFd fd)
        : path_(std::move(path)), lock_(std::move(lock)), fd_(std::move(fd)) {}

    std::filesystem::path path_;
    UniqueFd lock_;  // declared first so that it is released last
    UniqueFd fd_;
    std::atomic<bool> non_blocking_{false};
};

// Waits for any of many streams or listeners to be ready, without a thread each: the base of a
// server that parks idle connections or runs one event loop.
class ReadinessSet {
  public:
    static std::expected<ReadinessSet, std::string> create();

    // Reports `token` (any value but UINT64_MAX) once, when the stream has bytes to read, was
    // closed or failed (or the listener has a connection to accept); watch again to hear of it
    // again.
    std::expected<void, std::string> watch(const LocalStream& stream, std::uint64_t token);
    std::expected<void, std::string> watch(const LocalListener& listener, std::uint64_t token);
    // Reports `token` at every wait while the listener has connections waiting, with no need to
    // watch it again. Where several sets watch one listener so, a new connection wakes one thread
    // waiting on them, the set that began watching first when its thread waits.
    std::expected<void, std::string> watch_continuously(const LocalListener& listener,
                                                        std::uint64_t token);
    // Stops watching a stream before it is closed or handed elsewhere.
    void forget(const LocalStream& stream);
    void forget(const LocalListener& listener);

    // Fills `ready` with the tokens of ready sockets and returns their number: 0 when the
    // deadline came first or `wake` was called.
    std::expected<std::size_t, std::string> wait(std::span<std::uint64_t> ready, Deadline deadline);

    // Ends the current wait, or the next one, at once; callable from any thread.
    void wake();

  private:
    ReadinessSet(UniqueFd poller, UniqueFd waker)
        : poller_(std::move(poller)), waker_(std::move(waker)) {}

    std::expected<void, std::string> watch_fd(int fd, std::uint64_t token, bool added);

    UniqueFd poller_;
    UniqueFd waker_;
};

}  // namespace velka::platform
