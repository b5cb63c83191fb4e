#include "velka/service/manager.hpp"

#include <fmt/format.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <thread>

#include "velka/common/log_store.hpp"
#include "velka/common/utf8.hpp"
#include "velka/service/adapter.hpp"
#include "velka/service/service_log.hpp"
#include "velka/service/singbox_config.hpp"
#include "velka/service/singbox_launch.hpp"

namespace velka::service {

using common::ConnState;
using common::Response;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr size_t kTailLines = 25;
constexpr size_t kTailShown = 5;

Response state_reply(ConnState state, std::optional<std::string> error = std::nullopt) {
    return Response{Response::State{state, std::move(error)}};
}

// The last lines sing-box wrote to its standard error, for the message of a failed start.
struct StderrTail {
    std::mutex lock;
    std::condition_variable closed_cv;
    std::deque<std::string> lines;
    bool closed = false;

    void close() {
        {
            std::lock_guard guard(lock);
            closed = true;
        }
        closed_cv.notify_all();
    }
    // A sing-box that has ended may still have lines in the pipe; give the reader a moment.
    void wait_closed(std::chrono::milliseconds limit) {
        std::unique_lock guard(lock);
        closed_cv.wait_for(guard, limit, [this] { return closed; });
    }

    void push(std::string line) {
        std::lock_guard guard(lock);
        lines.push_back(std::move(line));
        if (lines.size() > kTailLines) lines.pop_front();
    }
    std::string joined_last(size_t n) {
        std::lock_guard guard(lock);
        std::string out;
        for (size_t i = lines.size() - std::min(n, lines.size()); i < lines.size(); ++i)
            out += (out.empty() ? "" : " | ") + lines[i];
        return out;
    }
};

// Copies sing-box's output to the "singbox" log line by line. After a line that is not UTF-8
// nothing more is copied, but the pipe is still drained so that sing-box never blocks or dies
// on a full or closed pipe.
void copy_singbox_output(platform::UniqueFd fd, std::shared_ptr<StderrTail> tail) {
    std::string pending;
    bool copying = true;
    auto take_line = [&](std::string line) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!copying || !common::utf8_is_valid(line)) {
            copying = false;
            return;
        }
        common::write_log_line("singbox", line);
        if (tail) tail->push(std::move(line));
    };
    char buf[8192];
    for (;;) {
        const auto n = platform::read_output(fd, buf);
        if (!n || *n == 0) break;
        pending.append(buf, *n);
        size_t start = 0;
        for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1)
            take_line(pending.substr(start, nl - start));
        pending.erase(0, start);
        // A runaway line without a break is cut rather than held without bound.
        if (pending.size() > 1 << 20) take_line(std::exchange(pending, {}));
    }
    if (!pending.empty()) take_line(std::move(pending));
    if (tail) tail->close();
}

}  // namespace

ManagerTiming ManagerTiming::from_environment() {
    const char* mode = std::getenv("VELKA_TEST_TIMING");
    if (mode && std::strcmp(mode, "fast") == 0) return {300ms, 400ms, 50ms, 200ms};
    return {};
}

struct Manager::Tunnel {
    std::mutex lock;  // the state lock
    std::unique_ptr<platform::ChildProcess> child;
    std::uint64_t generation = 0;
    bool user_stop = false;
    ConnState state = ConnState::Idle;
    std::optional<std::string> last_error;
    std::optional<Clock::time_point> last_start;
};

// The threads a manager starts (output copiers and watchers); joined when it is destroyed.
struct Manager::Threads {
    std::mutex lock;
    std::condition_variable wake;
    bool stopping = false;
    struct Entry {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    std::vector<Entry> list;

    template <class F>
    void start(F body) {
        std::lock_guard guard(lock);
        std::erase_if(list, [](Entry& e) {
            if (!e.done->load()) return false;
            e.thread.join();
            return true;
        });
        auto done = std::make_shared<std::atomic<bool>>(false);
        list.push_back({std::thread([body = std::move(body), done]() mutable {
                            body();
                            done->store(true);
                        }),
                        done});
    }

    // Sleeps for `period`; false when the manager is going away.
    bool sleep(std::chrono::milliseconds period) {
        std::unique_lock guard(lock);
        return !wake.wait_for(guard, period, [this] { return stopping; });
    }

    void join_all() {
        std::vector<Entry> joining;
        {
            std::lock_guard guard(lock);
            stopping = true;
            joining.swap(list);
        }
        wake.notify_all();
        for (auto& e : joining) e.thread.join();
    }
};

Manager::Manager(platform::ProcessRunner& runner, Firewall& firewall, ManagerSettings settings)
    : runner_(runner),
      firewall_(firewall),
      settings_(std::move(settings)),
      tunnel_(std::make_shared<Tunnel>()),
      threads_(std::make_unique<Threads>()) {}

Manager::~Manager() {
    {
        std::lock_guard op(op_lock_);
        std::lock_guard state(tunnel_->lock);
        tunnel_->user_stop = true;
        ++tunnel_->generation;
        if (tunnel_->child) (void)tunnel_->child->terminate(settings_.timing.stop_grace);
        tunnel_->child.reset();
    }
    threads_->join_all();
}

void Manager::cleanup_adapter() {
    remove_leftover_adapter(runner_, kAdapterName, settings_.sys_class_net);
}

void Manager::reset_firewall_policy() {
    firewall_.apply(FirewallPolicy::Open);
}

namespace {

// The configuration holds the user's keys; it lives no longer than its sing-box.
void remove_config(const std::filesystem::path& service_dir) {
    std::error_code ec;
    std::filesystem::remove(service_dir / kSingboxConfigFile, ec);
}

// Stops sing-box (with the state lock held) and removes the configuration it was given.
void stop_singbox(std::unique_ptr<platform::ChildProcess>& child,
                  const std::filesystem::path& service_dir, std::chrono::milliseconds grace) {
    if (auto stopping = std::move(child)) {
        (void)stopping->terminate(grace);
        log_service("disconnected");
    }
    remove_config(service_dir);
}

}  // namespace

Response Manager::disconnect_locked() {
    {
        std::lock_guard state(tunnel_->lock);
        tunnel_->user_stop = true;
        ++tunnel_->generation;
        stop_singbox(tunnel_->child, settings_.service_dir, settings_.timing.stop_grace);
        tunnel_->state = ConnState::Idle;
        tunnel_->last_error.reset();
    }
    cleanup_adapter();
    reset_firewall_policy();
    return state_reply(ConnState::Idle);
}

Response Manager::disconnect() {
    std::lock_guard op(op_lock_);
    return disconnect_locked();
}

Response Manager::status() {
    std::lock_guard state(tunnel_->lock);
    return state_reply(tunnel_->state, tunnel_->last_error);
}

Response Manager::fail(const std::string& message) {
    std::lock_guard state(tunnel_->lock);
    tunnel_->user_stop = true;
    ++tunnel_->generation;
    stop_singbox(tunnel_->child, settings_.service_dir, settings_.timing.stop_grace);
    cleanup_adapter();
    log_service(fmt::format("error: {}", message));
    tunnel_->state = ConnState::Error;
    tunnel_->last_error = message;
    return state_reply(ConnState::Error, message);
}

Response Manager::connect(const std::string& config_json, bool kill_switch) {
    std::lock_guard op(op_lock_);
    (void)disconnect_locked();

    std::optional<Clock::time_point> last_start;
    {
        std::lock_guard state(tunnel_->lock);
        last_start = tunnel_->last_start;
    }
    if (last_start) {
        const auto since = Clock::now() - *last_start;
        if (since < settings_.timing.start_spacing)
            std::this_thread::sleep_for(settings_.timing.start_spacing - since);
    }
    cleanup_adapter();

    std::uint64_t generation;
    {
        std::lock_guard state(tunnel_->lock);
        tunnel_->user_stop = false;
        generation = ++tunnel_->generation;
        tunnel_->last_start = Clock::now();
    }

    auto adapted = adapt_singbox_config(config_json, settings_.allowed_dirs);
    if (!adapted) {
        // The configuration holds the user's keys: its size goes to the log, never its text.
        log_service(fmt::format("bad config ({} bytes)", config_json.size()));
        return fail(fmt::format("config: {}", adapted.error()));
    }
    auto child = spawn_singbox(runner_, settings_.service_dir, *adapted);
    if (!child) return fail(fmt::format("не удалось запустить sing-box: {}", child.error()));
    common::write_log_line("singbox", "=== sing-box started ===");

    auto tail = std::make_shared<StderrTail>();
    threads_->start(
        [fd = (*child)->take_stdout()]() mutable { copy_singbox_output(std::move(fd), nullptr); });
    threads_->start([fd = (*child)->take_stderr(), tail]() mutable {
        copy_singbox_output(std::move(fd), std::move(tail));
    });

    std::this_thread::sleep_for(settings_.timing.start_check);

    auto ended = (*child)->try_wait();
    if (!ended) {
        // Never leave a root-started sing-box running untracked.
        (void)(*child)->terminate(settings_.timing.stop_grace);
        return fail(fmt::format("ожидание sing-box: {}", ended.error()));
    }
    if (*ended) {
        tail->wait_closed(500ms);
        const auto status = (*ended)->describe();
        log_service(fmt::format("connect failed: {}", status));
        return fail(fmt::format("sing-box вышел ({}): {}", status, tail->joined_last(kTailShown)));
    }

    std::lock_guard state(tunnel_->lock);
    // The watcher starts before the tunnel counts as connected: when no thread can be started,
    // sing-box goes with `child` and no unwatched tunnel (and kill switch) is left behind. It
    // looks at the record only once this lock is released.
    threads_->start([this, tunnel = tunnel_, generation, kill_switch] {
        for (;;) {
            if (!threads_->sleep(settings_.timing.watch_period)) return;
            std::lock_guard state(tunnel->lock);
            if (tunnel->generation != generation || tunnel->user_stop ||
                tunnel->state != ConnState::Connected)
                return;
            if (tunnel->child) {
                auto done = tunnel->child->try_wait();
                if (done && !*done) continue;
                // Ended (or unknowable): make sure it is gone and reaped.
                (void)tunnel->child->terminate(settings_.timing.stop_grace);
                tunnel->child.reset();
                remove_config(settings_.service_dir);
            }
            cleanup_adapter();
            if (kill_switch) {
                firewall_.apply(FirewallPolicy::Blocked);
                log_service("kill-switch: firewall BLOCK applied");
                tunnel->state = ConnState::Error;
                tunnel->last_error = "соединение разорвано (kill-switch активен)";
                log_service("tunnel dropped: kill-switch engaged");
            } else {
                tunnel->state = ConnState::Error;
                tunnel->last_error = "соединение разорвано";
                log_service("tunnel dropped");
            }
            return;
        }
    });
    tunnel_->child = std::move(*child);
    tunnel_->state = ConnState::Connected;
    tunnel_->last_error.reset();
    log_service("connected");
    return state_reply(ConnState::Connected);
}

}  // namespace velka::service
