#include "velka/platform/single_instance.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <optional>
#include <thread>

#include "velka/platform/files.hpp"
#include "velka/platform/local_socket.hpp"
#include "velka/platform/user.hpp"

namespace velka::platform {
namespace {

using Clock = std::chrono::steady_clock;

// Arguments of a launch are small; anything larger is not a launch of ours.
constexpr std::size_t kMaxMessage = 1 << 20;
// How long a reader waits for each next piece of a message.
constexpr auto kReadTimeout = std::chrono::milliseconds(2000);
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

// Reads until the peer ends its data; nothing on a time-out, an error or an oversized message.
std::optional<std::string> read_to_end(LocalStream& stream) {
    for (;;) {
        auto got = stream.read_some(Clock::now() + kReadTimeout);
        if (!got) {
            if (got.error().kind != StreamError::Kind::Closed) return std::nullopt;
            return stream.take_buffered();
        }
        if (stream.buffered().size() > kMaxMessage) return std::nullopt;
    }
}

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
        ready_.wake();
        thread_.join();
    }

  private:
    void run() {
        std::uint64_t token = 0;
        while (ready_.watch(listener_, kListenerToken)) {
            auto woke = ready_.wait(std::span(&token, 1), std::nullopt);
            if (!woke || *woke == 0) return;  // asked to stop
            auto conn = listener_.accept(Clock::now());
            if (!conn) continue;
            if (auto peer = conn->peer(); !peer || peer->uid != current_user_id()) continue;
            auto bytes = read_to_end(*conn);
            if (!bytes) continue;
            auto args = decode(*bytes);
            if (!args) continue;
            // The acknowledgement lets the later launch end knowing its arguments arrived.
            (void)conn->write_all("1");
            *conn = LocalStream();
            handler_(std::move(*args));
        }
    }

    LocalListener listener_;
    ReadinessSet ready_;
    SecondInstanceHandler handler_;
    std::thread thread_;
};

// True when the running instance took the message and acknowledged it.
bool hand_over(const std::filesystem::path& socket_path, const std::string& message) {
    auto stream = LocalStream::connect(socket_path, std::nullopt);
    if (!stream || !stream->write_all(message) || !stream->shutdown_write()) return false;
    const auto ack = read_to_end(*stream);
    return ack && *ack == "1";
}

}  // namespace

std::filesystem::path default_instance_socket_path() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime && runtime[0] == '/')
        return std::filesystem::path(runtime) / "velka-vpn" / "instance.sock";
    return std::filesystem::path(fmt::format("/tmp/velka-vpn-{}", current_user_id())) /
           "instance.sock";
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
