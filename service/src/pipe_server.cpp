#include "velka/service/pipe_server.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include "velka/common/service_texts.hpp"
#include "velka/service/admission.hpp"
#include "velka/service/service_log.hpp"
#include "velka/service/trace.hpp"

namespace velka::service {
namespace {

using platform::LocalListener;
using platform::LocalStream;
using platform::ReadinessSet;
using platform::StreamError;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::string_view kTarget = "velka_vpn_service::pipe_server";
constexpr std::uint64_t kListenerToken = 0;
// How long after a reply (or its connection) a client that has not closed counts as at work on it.
constexpr auto kAtWork = 10ms;
// A reply to a long request may be large (sing-box's last lines); its client is waiting for it.
constexpr auto kLongReplyDeadline = 5s;
constexpr auto kSweepPeriod = 100ms;
constexpr auto kAcceptErrorPause = 200ms;

std::expected<void, StreamError> send_line(LocalStream& stream, std::string line,
                                           platform::Deadline deadline) {
    line.push_back('\n');
    return stream.write_all(line, deadline);
}

struct Connection {
    LocalStream stream;
    platform::UserId uid = 0;
    // When the request line being read must be complete. While the connection is busy only the
    // thread serving it touches this; the sweeper reads it only once it is back in the set.
    Clock::time_point deadline;
    // A thread serves it: it is not watched for readiness and not swept.
    bool busy = true;
    // Its buffered bytes as counted in the server's total; the serving thread's alone.
    std::size_t counted = 0;
    // The thread (and its set of ready sockets) that accepted it, and watches it while it waits.
    std::size_t owner = 0;
};

// Closes refused connections gracefully: the error reply goes out, the service's side of the
// stream is shut, and what the client still sends is read and dropped until it closes, or until its
// linger ends. A client that writes its request only after its refusal came (one kept from running
// between its connect and its write, on a loaded machine) can still write it and read the refusal,
// instead of meeting a closed socket and learning nothing. Past a number of such connections at
// once, a refused one is closed at once.
//
// A refused client must never hold up anybody else: the thread that refuses (the accepting one,
// as often as not) only hands the connection over, through a queue whose lock no read is made
// under; the lingerer's own thread alone holds the lingering connections, reads at most a share
// from each per wake, so a client that writes without pause takes its turn like the others, and
// wakes for the end of the earliest linger, which ends on time however much its client sends.
class Lingerer {
  public:
    explicit Lingerer(ReadinessSet set) : set_(std::move(set)) {}

    // Never waits on the client.
    void refuse(LocalStream stream, const std::string& reply) {
        (void)send_line(stream, reply, Clock::now());
        if (lingering_.fetch_add(1) >= kMaxLingering || !stream.shutdown_write()) {
            --lingering_;
            return;
        }
        {
            // Stamped under the lock, so that the lingers end in the order they are handed over.
            std::lock_guard lock(handed_mutex_);
            handed_.push_back({std::move(stream), Clock::now() + kLinger});
        }
        set_.wake();
    }

    [[noreturn]] void run() {
        std::uint64_t tokens[16];
        for (;;) {
            take_handed();
            const auto n =
                set_.wait(tokens, ends_.empty() ? platform::Deadline{}
                                                : platform::Deadline{ends_.front().first});
            for (std::size_t i = 0; n && i < *n; ++i) {
                const auto it = held_.find(tokens[i]);
                if (it == held_.end()) continue;
                if (!drain_some(it->second) || !set_.watch(it->second, it->first)) end(it);
            }
            // Handed over in the order of their ends: the earliest is at the front.
            const auto now = Clock::now();
            while (!ends_.empty() && ends_.front().first <= now) {
                if (const auto it = held_.find(ends_.front().second); it != held_.end()) end(it);
                ends_.pop_front();
            }
        }
    }

  private:
    static constexpr std::size_t kMaxLingering = 1024;
    static constexpr auto kLinger = 5s;
    // What one wake reads of one connection at most, before the others get their turn.
    static constexpr std::size_t kShare = 64 * 1024;

    struct Handed {
        LocalStream stream;
        Clock::time_point until;
    };
    using Held = std::unordered_map<std::uint64_t, LocalStream>;

    void take_handed() {
        std::vector<Handed> handed;
        {
            std::lock_guard lock(handed_mutex_);
            handed.swap(handed_);
        }
        for (auto& h : handed) {
            const std::uint64_t token = next_token_++;
            if (!set_.watch(h.stream, token)) {
                --lingering_;
                continue;
            }
            ends_.emplace_back(h.until, token);
            held_.emplace(token, std::move(h.stream));
        }
    }

    // Reads and drops at most a share of what has arrived; false once the client has closed (or
    // the stream failed).
    static bool drain_some(LocalStream& stream) {
        for (std::size_t taken = 0; taken < kShare;) {
            const auto got = stream.read_some(Clock::now());
            (void)stream.take_buffered();
            if (!got) return got.error().kind == StreamError::Kind::TimedOut;
            taken += *got;
        }
        return true;
    }

    void end(Held::iterator it) {
        set_.forget(it->second);
        held_.erase(it);
        --lingering_;
    }

    ReadinessSet set_;
    // Held and handed over together: the bound on refused connections kept open.
    std::atomic<std::size_t> lingering_ = 0;
    std::mutex handed_mutex_;  // taken for a moment by both sides, never across a read
    std::vector<Handed> handed_;
    // The lingerer's thread's alone.
    Held held_;
    std::deque<std::pair<Clock::time_point, std::uint64_t>> ends_;
    std::uint64_t next_token_ = 1;
};

// Each thread waits on a set of ready sockets of its own, holding the connections it serves while
// they wait for their client; the thread that accepts a connection answers what has arrived at
// once (a client sends its line as soon as it is connected) and serves it from then on, so no
// connection is ever handed from one thread to another. The first thread's set always holds the
// listener: a lone client is served by that one thread, which hears of the client's end in the
// same wait as of its next connection. Once a newcomer arrives while a client of the first
// thread is still at work on its reply, the other threads' sets hold the listener too, until the
// first thread accepts with none of its clients at work: clients at once are then accepted and
// served side by side, each by the thread that was free. A request that may take seconds goes
// to the one thread for long requests, in order of arrival, and comes back to its thread's set
// after. A sweeper closes the connections whose line is late. No thread is ever started or ended
// after start-up.
class Server {
  public:
    Server(LocalListener& listener, std::vector<ReadinessSet> sets, ReadinessSet lingering,
           PeerAccess access, RequestHandlers handlers, ServerLimits limits)
        : listener_(listener),
          sets_(std::move(sets)),
          lingerer_(std::move(lingering)),
          admission_(access, limits.connections_per_user),
          handlers_(std::move(handlers)),
          limits_(limits) {}

    [[noreturn]] void run() {
        if (auto watched = sets_[0].watch_continuously(listener_, kListenerToken); !watched) {
            fmt::print(stderr, "Error: {}\n", watched.error());
            std::exit(1);
        }
        try {
            std::thread([this] { long_request_loop(); }).detach();
            std::thread([this] { sweep_loop(); }).detach();
            std::thread([this] { lingerer_.run(); }).detach();
            for (std::size_t i = 1; i < sets_.size(); ++i)
                std::thread([this, i] { io_loop(i); }).detach();
        } catch (const std::system_error&) {
            fmt::print(stderr, "Failed building the Runtime\n");
            std::exit(101);
        }
        io_loop(0);
    }

  private:
    struct Held {
        std::uint64_t token;
        Connection* c;
    };

    [[noreturn]] void io_loop(std::size_t me) {
        std::uint64_t tokens[16];
        for (;;) {
            const auto n = sets_[me].wait(tokens, std::nullopt);
            if (!n) {
                trace("WARN", kTarget, fmt::format("wait error: {}", n.error()));
                std::this_thread::sleep_for(kAcceptErrorPause);
                continue;
            }
            // The connections first: a client's end, which came before its next connection, is
            // seen before that connection is.
            bool listener = false;
            for (std::size_t i = 0; i < *n; ++i) {
                if (tokens[i] == kListenerToken)
                    listener = true;
                else
                    on_ready(tokens[i]);
            }
            if (listener) on_listener(me);
        }
    }

    // The next connection, served by this thread.
    void on_listener(std::size_t me) {
        auto next = accept_one();
        if (!next) return;
        next->c->owner = me;
        if (me == 0) {
            share_listener(own_client_at_work());
            own_.push_back(next->token);
        }
        serve(next->token, *next->c, false);
    }

    // The first thread's alone: lets the other threads accept too, or stops them.
    void share_listener(bool shared) {
        if (shared == shared_) return;
        shared_ = shared;
        for (std::size_t i = 1; i < sets_.size(); ++i) {
            if (!shared) {
                sets_[i].forget(listener_);
            } else if (auto watched = sets_[i].watch_continuously(listener_, kListenerToken);
                       !watched) {
                // That thread serves what it holds; the others still accept.
                trace("WARN", kTarget,
                      fmt::format("cannot share the listener: {}", watched.error()));
            }
        }
    }

    // Whether a client of the first thread's connections is still at work on a reply it got a
    // moment ago. One that holds its connection open without a word does not count.
    bool own_client_at_work() {
        const auto now = Clock::now();
        std::lock_guard lock(mutex_);
        bool at_work = false;
        std::erase_if(own_, [&](std::uint64_t token) {
            const auto it = table_.find(token);
            if (it == table_.end()) return true;
            at_work = at_work || now - (it->second.deadline - limits_.line_deadline) < kAtWork;
            return false;
        });
        return at_work;
    }

    // The next admitted connection, when one waits; it belongs to the caller's thread.
    std::optional<Held> accept_one() {
        for (;;) {
            auto conn = listener_.accept(Clock::now());
            if (conn) {
                if (auto admitted = admit(std::move(*conn))) return admitted;
                continue;
            }
            if (conn.error().kind == StreamError::Kind::Failed) {
                // Out of descriptors, say: the listener stays ready, so pause before trying again.
                warn_service(fmt::format("pipe accept error: {}", conn.error().message));
                std::this_thread::sleep_for(kAcceptErrorPause);
            }
            return std::nullopt;
        }
    }

    // Admits the connection (Admission decides); the admitted connection is busy, held by the
    // caller. A refused one gets its error reply and is closed.
    std::optional<Held> admit(LocalStream stream) {
        auto admitted = admission_.admit(stream.peer(),
                                         [this](platform::UserId uid) { return reap_gone(uid); });
        if (!admitted) {
            if (admitted.error().log_line) warn_service(*admitted.error().log_line);
            lingerer_.refuse(std::move(stream), handlers_.error_reply(admitted.error().message));
            return std::nullopt;
        }
        std::unique_lock lock(mutex_);
        const std::uint64_t token = next_token_++;
        const bool was_empty = table_.empty();
        Connection& c = table_[token];
        c.stream = std::move(stream);
        c.uid = *admitted;
        c.deadline = Clock::now() + limits_.line_deadline;
        lock.unlock();
        if (was_empty) sweep_wake_.notify_one();
        return Held{token, &c};
    }

    // Closes the connections of `uid` whose client has gone while no thread has yet seen it end
    // (on a starved machine the ends of many short connections can wait in the set), so that they
    // do not count against the user.
    // Answers how many it closed.
    std::size_t reap_gone(platform::UserId uid) {
        std::vector<Held> idle;
        {
            std::lock_guard lock(mutex_);
            for (auto& [token, c] : table_) {
                if (c.uid != uid || c.busy) continue;
                c.busy = true;
                idle.push_back({token, &c});
            }
        }
        std::size_t closed = 0;
        for (const auto& [token, c] : idle) {
            if (c->stream.peer_gone()) {
                close(token, std::nullopt);
                ++closed;
            } else {
                park(token, *c);  // watched again: news that came meanwhile is reported
            }
        }
        return closed;
    }

    void on_ready(std::uint64_t token) {
        Connection* c = nullptr;
        {
            std::lock_guard lock(mutex_);
            const auto it = table_.find(token);
            if (it == table_.end() || it->second.busy) return;  // swept meanwhile
            it->second.busy = true;
            c = &it->second;
        }
        serve(token, *c, false);
    }

    // Answers every complete line the connection has, then puts it back in its thread's set (or
    // closes it). A thread that may not wait long passes a long request on and stops there.
    void serve(std::uint64_t token, Connection& c, bool long_lane) {
        for (;;) {
            const std::size_t others = buffered_.load() - c.counted;
            const std::size_t room =
                limits_.buffered_bytes > others ? limits_.buffered_bytes - others : 0;
            // Never waits: takes what has arrived.
            auto line = c.stream.read_line(std::min(kMaxRequestLine, room), Clock::now());
            recount(c);
            if (!line) return on_unfinished(token, c, line.error());
            Answer answer = handlers_.answer(*line);
            auto* work = std::get_if<LongWork>(&answer);
            if (work && !long_lane) {
                {
                    std::lock_guard lock(long_mutex_);
                    long_queue_.emplace_back(token, std::move(*work));
                }
                long_wake_.notify_one();
                return;
            }
            const std::string reply = work ? (*work)() : std::move(std::get<std::string>(answer));
            // A quick reply fits in the socket's buffer unless the client is not reading its
            // replies; such a client is not waited for.
            const auto write_by = long_lane ? Clock::now() + kLongReplyDeadline : Clock::now();
            if (auto sent = send_line(c.stream, reply, write_by); !sent) {
                const auto& e = sent.error();
                trace("WARN", kTarget,
                      fmt::format("client error: {}", e.kind == StreamError::Kind::TimedOut
                                                          ? "the client does not read its replies"
                                                          : e.message));
                return close(token, std::nullopt);
            }
            c.deadline = Clock::now() + limits_.line_deadline;
            // The client usually reads its reply and closes: nothing is there yet to read.
            if (c.stream.buffered().empty()) return park(token, c);
        }
    }

    void on_unfinished(std::uint64_t token, Connection& c, const StreamError& e) {
        switch (e.kind) {
            case StreamError::Kind::TimedOut:  // the rest of the line has not arrived yet
                return park(token, c);
            case StreamError::Kind::TooLong:
                if (c.stream.buffered().size() > kMaxRequestLine) {
                    warn_service(
                        fmt::format("pipe: request line over {} bytes refused", kMaxRequestLine));
                    return close(token, fmt::format(fmt::runtime(common::kBadRequest),
                                                    fmt::format("request line longer than {} bytes",
                                                                kMaxRequestLine)));
                }
                warn_service("pipe: unanswered requests fill the service's buffers; one refused");
                return close(token, std::string(common::kTooManyRequests));
            case StreamError::Kind::Failed:
                trace("WARN", kTarget, fmt::format("client error: {}", e.message));
                return close(token, std::nullopt);
            case StreamError::Kind::Closed:  // the client is done; a partial line is dropped
            case StreamError::Kind::Busy:
                return close(token, std::nullopt);
        }
    }

    void recount(Connection& c) {
        const std::size_t now_held = c.stream.buffered().size();
        if (now_held == c.counted) return;
        buffered_ += now_held - c.counted;  // wraps around correctly when it shrinks
        c.counted = now_held;
    }

    // Puts the connection back in its thread's set until its client sends more (or its line is
    // late).
    void park(std::uint64_t token, Connection& c) {
        std::lock_guard lock(mutex_);
        c.busy = false;
        if (auto watched = sets_[c.owner].watch(c.stream, token); !watched) {
            trace("WARN", kTarget, fmt::format("cannot watch a connection: {}", watched.error()));
            remove_locked(token);
        }
    }

    // Closes a connection, first writing `error` where the socket takes it at once.
    void close(std::uint64_t token, std::optional<std::string> error) {
        std::optional<Connection> closing;
        {
            std::lock_guard lock(mutex_);
            closing = remove_locked(token);
        }
        if (closing && error)
            lingerer_.refuse(std::move(closing->stream), handlers_.error_reply(*error));
    }

    std::optional<Connection> remove_locked(std::uint64_t token) {
        auto node = table_.extract(token);
        if (node.empty()) return std::nullopt;
        Connection& c = node.mapped();
        buffered_ -= c.counted;
        admission_.release(c.uid);
        return std::move(c);
    }

    [[noreturn]] void long_request_loop() {
        for (;;) {
            std::pair<std::uint64_t, LongWork> job;
            {
                std::unique_lock lock(long_mutex_);
                long_wake_.wait(lock, [this] { return !long_queue_.empty(); });
                job = std::move(long_queue_.front());
                long_queue_.pop_front();
            }
            Connection* c = nullptr;
            {
                std::lock_guard lock(mutex_);
                const auto it = table_.find(job.first);
                if (it != table_.end()) c = &it->second;
            }
            if (!c) continue;
            const std::string reply = job.second();
            if (auto sent = send_line(c->stream, reply, Clock::now() + kLongReplyDeadline); !sent) {
                trace("WARN", kTarget, fmt::format("client error: {}", sent.error().message));
                close(job.first, std::nullopt);
                continue;
            }
            c->deadline = Clock::now() + limits_.line_deadline;
            serve(job.first, *c, true);  // lines sent meanwhile, in their order
        }
    }

    [[noreturn]] void sweep_loop() {
        const std::string late = handlers_.error_reply(fmt::format(
            fmt::runtime(common::kBadRequest),
            fmt::format("no complete request line within {} ms", limits_.line_deadline.count())));
        for (;;) {
            {
                std::unique_lock lock(mutex_);
                sweep_wake_.wait(lock, [this] { return !table_.empty(); });
            }
            std::this_thread::sleep_for(kSweepPeriod);
            std::vector<Connection> expired;
            {
                std::lock_guard lock(mutex_);
                const auto now = Clock::now();
                std::vector<std::uint64_t> tokens;
                for (const auto& [token, c] : table_)
                    if (!c.busy && c.deadline <= now) tokens.push_back(token);
                for (const auto token : tokens) {
                    const Connection& c = table_.at(token);
                    sets_[c.owner].forget(c.stream);
                    expired.push_back(*remove_locked(token));
                }
            }
            for (auto& c : expired) lingerer_.refuse(std::move(c.stream), late);
        }
    }

    LocalListener& listener_;
    std::vector<ReadinessSet> sets_;  // one a thread
    Lingerer lingerer_;
    Admission admission_;
    const RequestHandlers handlers_;
    const ServerLimits limits_;

    std::mutex mutex_;  // the table and the counts below; taken before the admission's lock
    std::unordered_map<std::uint64_t, Connection> table_;
    std::uint64_t next_token_ = kListenerToken + 1;
    // The first thread's own: the connections it accepted, and whether the other threads accept
    // too.
    std::vector<std::uint64_t> own_;
    bool shared_ = false;
    // Bytes received and not yet answered, across all connections.
    std::atomic<std::size_t> buffered_ = 0;
    std::condition_variable sweep_wake_;

    std::mutex long_mutex_;
    std::condition_variable long_wake_;
    std::deque<std::pair<std::uint64_t, LongWork>> long_queue_;
};

}  // namespace

std::expected<PipeServer, platform::ClaimError> PipeServer::listen(
    const std::filesystem::path& socket_path) {
    using platform::ClaimError;
    const auto dir = socket_path.parent_path();
    std::error_code ec;
    if (!std::filesystem::exists(dir, ec)) {
        if (!std::filesystem::create_directories(dir, ec) && ec)
            return std::unexpected(ClaimError{ClaimError::Kind::Failed,
                                              fmt::format("{}: {}", dir.string(), ec.message())});
        std::filesystem::permissions(dir, std::filesystem::perms(0755), ec);
    }
    // Anyone may connect; the peer check on every connection decides who is served.
    auto listener = LocalListener::claim(socket_path, {.socket_mode = 0666});
    if (!listener) {
        if (listener.error().kind == ClaimError::Kind::Taken)
            return std::unexpected(ClaimError{
                ClaimError::Kind::Taken,
                fmt::format("another velka-vpn-service is running on {}", socket_path.string())});
        return std::unexpected(std::move(listener.error()));
    }
    return PipeServer(std::move(*listener));
}

void PipeServer::serve(PeerAccess access, RequestHandlers handlers, ServerLimits limits) {
    const unsigned threads = std::max(2u, std::min(8u, std::thread::hardware_concurrency()));
    std::vector<ReadinessSet> sets;
    for (unsigned i = 0; i < threads; ++i) {
        auto set = ReadinessSet::create();
        if (!set) {
            fmt::print(stderr, "Error: {}\n", set.error());
            std::exit(1);
        }
        sets.push_back(std::move(*set));
    }
    auto lingering = ReadinessSet::create();
    if (!lingering) {
        fmt::print(stderr, "Error: {}\n", lingering.error());
        std::exit(1);
    }
    // Never destroyed: its threads may still run while the process ends.
    auto* server = new Server(listener_, std::move(sets), std::move(*lingering), access,
                              std::move(handlers), limits);
    server->run();
}

}  // namespace velka::service
