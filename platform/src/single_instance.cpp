#include "velka/platform/single_instance.hpp"

#include <fmt/format.h>

#include <atomic>
#include <map>
#include <optional>
#include <thread>

#include "velka/platform/files.hpp"
#include "velka/platform/local_socket.hpp"
#include "velka/platform/runtime_folder.hpp"
#include "velka/platform/user.hpp"

namespace velka::platform {
namespace {

using Clock = std::chrono::steady_clock;

// Arguments of a launch are small; anything larger is not a launch of ours.
constexpr std::size_t kMaxMessage = 1 << 20;
// How long a later launch has for its whole message, from the connection on: a launch sends it at
// once, so a connection that drips or says nothing is dropped rather than waited for.
constexpr auto kHandOverTime = std::chrono::milliseconds(2000);
// Hand-overs read side by side; a newcomer beyond these drops the oldest.
constexpr std::size_t kMaxPending = 16;
constexpr std::uint64_t kListenerToken = 1;

// Working folder and arguments, each followed by a NUL (they can hold no NUL themselves).
std::string encode(const InstanceArgs& a) {
    std::string out = a.working_dir;
    out.push_back('\0');
    for (const auto& arg : a.args) {
        out += arg;
        out.push_back('\0');
    }
    return out;
}

std::optional<InstanceArgs> decode(std::string_view bytes) {
    if (bytes.empty() || bytes.back() != '\0') return std::nullopt;
    InstanceArgs out;
    bool first = true;
    while (!bytes.empty()) {
        const std::size_t end = bytes.find('\0');
        std::string piece(bytes.substr(0, end));
        if (first)
            out.working_dir = std::move(piece);
        else
            out.args.push_back(std::move(piece));
        first = false;
        bytes.remove_prefix(end + 1);
    }
    return out;
}

// Reads until the peer ends its data or the deadline; nothing on a time-out, an error or an
// oversized message.
std::optional<std::string> read_to_end(LocalStream& stream, Clock::time_point deadline) {
    for (;;) {
        auto got = stream.read_some(deadline);
        if (!got) {
            if (got.error().kind != StreamError::Kind::Closed) return std::nullopt;
            return stream.take_buffered();
        }
        if (stream.buffered().size() > kMaxMessage) return std::nullopt;
    }
}

// Serves the later launches from one thread, all at once: a connection that is slow to send its
// message holds nobody else up, and is dropped at its deadline.
class Listener final : public SingleInstance {
  public:
    Listener(LocalListener listener, ReadinessSet ready, SecondInstanceHandler handler)
        : listener_(std::move(listener)),
          ready_(std::move(ready)),
          handler_(std::move(handler)),
          thread_([this] { run(); }) {}

    // The listener then removes its socket before it gives up its lock, so a newcomer that wins
    // the lock finds no stale socket of ours to talk to.
    ~Listener() override {
        stopping_ = true;
        ready_.wake();
        thread_.join();
    }

  private:
    struct Pending {
        LocalStream stream;
        Clock::time_point deadline;
    };

    void run() {
        if (!ready_.watch(listener_, kListenerToken)) return;
        std::uint64_t tokens[16];
        while (!stopping_) {
            auto woke = ready_.wait(tokens, earliest_deadline());
            if (!woke) return;
            for (std::size_t i = 0; i < *woke; ++i) {
                if (tokens[i] == kListenerToken) {
                    accept_waiting();
                    if (!ready_.watch(listener_, kListenerToken)) return;
                } else if (auto it = pending_.find(tokens[i]); it != pending_.end()) {
                    read_from(it);
                }
            }
            const auto now = Clock::now();
            for (auto it = pending_.begin(); it != pending_.end();)
                it = it->second.deadline <= now ? drop(it) : std::next(it);
        }
    }

    Deadline earliest_deadline() const {
        Deadline earliest;
        for (const auto& [token, p] : pending_)
            if (!earliest || p.deadline < *earliest) earliest = p.deadline;
        return earliest;
    }

    void accept_waiting() {
        for (;;) {
            auto conn = listener_.accept(Clock::now());
            if (!conn) return;
            if (auto peer = conn->peer(); !peer || peer->uid != current_user_id()) continue;
            if (pending_.size() >= kMaxPending) drop(pending_.begin());
            const std::uint64_t token = next_token_++;
            auto [it, added] =
                pending_.emplace(token, Pending{std::move(*conn), Clock::now() + kHandOverTime});
            if (!ready_.watch(it->second.stream, token)) drop(it);
        }
    }

    void read_from(std::map<std::uint64_t, Pending>::iterator it) {
        auto& stream = it->second.stream;
        auto got = stream.read_some(Clock::now());
        if (got || got.error().kind == StreamError::Kind::TimedOut) {
            if (stream.buffered().size() > kMaxMessage || !ready_.watch(stream, it->first))
                drop(it);
            return;
        }
        if (got.error().kind != StreamError::Kind::Closed) {
            drop(it);
            return;
        }
        auto args = decode(stream.take_buffered());
        if (args) {
            // The acknowledgement lets the later launch end knowing its arguments arrived.
            (void)stream.write_all("1", it->second.deadline);
        }
        drop(it);
        if (args) handler_(std::move(*args));
    }

    std::map<std::uint64_t, Pending>::iterator drop(std::map<std::uint64_t, Pending>::iterator it) {
        ready_.forget(it->second.stream);
        return pending_.erase(it);
    }

    LocalListener listener_;
    ReadinessSet ready_;
    SecondInstanceHandler handler_;
    std::map<std::uint64_t, Pending> pending_;  // by token: oldest first
    std::uint64_t next_token_ = kListenerToken + 1;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

// True when the running instance took the message and acknowledged it within the hand-over time.
bool hand_over(const std::filesystem::path& socket_path, const std::string& message) {
    const auto deadline = Clock::now() + kHandOverTime;
    auto stream = LocalStream::connect(socket_path, deadline);
    if (!stream || !stream->write_all(message, deadline) || !stream->shutdown_write()) return false;
    const auto ack = read_to_end(*stream, deadline);
    return ack && *ack == "1";
}

}  // namespace

std::expected<std::filesystem::path, std::string> default_instance_socket_path() {
    auto folder = runtime_folder();
    if (!folder) return std::unexpected(folder.error());
    if (!folder->refused.empty())
        return std::unexpected(fmt::format("{}: single instance is off", folder->refused));
    return folder->path / "instance.sock";
}

std::expected<std::unique_ptr<SingleInstance>, std::string> claim_single_instance(
    const std::filesystem::path& socket_path, const InstanceArgs& mine,
    SecondInstanceHandler on_second, std::chrono::milliseconds patience) {
    if (auto ok = ensure_private_folder(socket_path.parent_path()); !ok)
        return std::unexpected(ok.error());

    const std::string message = encode(mine);
    const auto deadline = Clock::now() + patience;
    while (true) {
        auto claimed = LocalListener::claim(socket_path, {.socket_mode = 0600, .backlog = 16});
        if (claimed) {
            auto ready = ReadinessSet::create();
            if (!ready) return std::unexpected(ready.error());
            return std::make_unique<Listener>(std::move(*claimed), std::move(*ready),
                                              std::move(on_second));
        }
        if (claimed.error().kind != ClaimError::Kind::Taken)
            return std::unexpected(claimed.error().message);
        if (hand_over(socket_path, message)) return std::unique_ptr<SingleInstance>();
        if (Clock::now() >= deadline)
            return std::unexpected("the running instance does not answer");
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

}  // namespace velka::platform
