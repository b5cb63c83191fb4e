#include "velka/service/manager.hpp"

#include <fmt/format.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <thread>

#include "velka/common/log_store.hpp"
#include "velka/common/service_texts.hpp"
#include "velka/common/utf8.hpp"
#include "velka/platform/files.hpp"
#include "velka/service/adapter.hpp"
#include "velka/service/service_log.hpp"
#include "velka/service/singbox_config.hpp"
#include "velka/service/singbox_inputs.hpp"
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

// The error text of a tunnel that dropped, with the kill switch's outcome when there was one.
std::string dropped_text(std::optional<std::string_view> kill_switch) {
    if (!kill_switch) return std::string(common::kTunnelDropped);
    return common::with_block_outcome(common::kTunnelDropped, *kill_switch);
}

// A file of the configuration whose reader did not finish in time.
std::string file_answer_text(std::chrono::milliseconds limit) {
    const auto shown = limit.count() % 1000 == 0 ? fmt::format("{} с", limit.count() / 1000)
                                                 : fmt::format("{} мс", limit.count());
    return fmt::format(fmt::runtime(common::kFileNoAnswer), shown);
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
            out += (out.empty() ? "" : " | ") + shortened(lines[i]);
        return out;
    }

    // A line as it goes into a reply: replies stay small enough to be written at once.
    static std::string shortened(const std::string& line) {
        constexpr size_t kShown = 1024;
        if (line.size() <= kShown) return line;
        size_t cut = kShown;
        while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) --cut;
        return line.substr(0, cut) + "…";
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

// The tunnel's record. Who writes what, under which lock:
// - `lock` (the state lock): child, generation, user_stop, state, last_error, last_start and
//   blocked; written by connect's steps, disconnect_locked, fail, keep_found_block and the watcher
//   of the current generation, each in short steps (the watcher for its whole drop handling).
// - `published_lock`: published, published_end and published_drop, written only through settle
//   and settle_connected (so with the state lock held as well) and read by `status` alone.
// The manager's op_lock_ guards no member: it only keeps connect and disconnect one at a time, and
// is always taken before the state lock.
struct Manager::Tunnel {
    std::mutex lock;  // the state lock
    std::unique_ptr<platform::ChildProcess> child;
    std::uint64_t generation = 0;
    bool user_stop = false;
    ConnState state = ConnState::Idle;
    std::optional<std::string> last_error;
    std::optional<Clock::time_point> last_start;
    bool blocked = false;  // our block was put up and not lifted since

    // What `status` answers: the last settled state, copied under its own lock so that a status
    // never waits for a stop or for the firewall, which run under the state lock.
    std::mutex published_lock;
    Response published = state_reply(ConnState::Idle);
    // While `connected` is published: sing-box's end, and the state once it has ended. A status
    // follows the process, so it never answers `connected` after sing-box has ended, even
    // before the watcher has settled the drop.
    platform::ExitWatch published_end;
    Response published_drop;

    // Called with the state lock held.
    void settle(ConnState to, std::optional<std::string> error = std::nullopt) {
        state = to;
        last_error = std::move(error);
        std::lock_guard guard(published_lock);
        published = state_reply(state, last_error);
        published_end = {};
    }
    void settle_connected(platform::ExitWatch end, Response drop) {
        settle(ConnState::Connected);
        std::lock_guard guard(published_lock);
        published_end = std::move(end);
        published_drop = std::move(drop);
    }
    // A note on a tunnel that stays connected; sing-box's end is still followed.
    void note_connected(std::string note) {
        last_error = note;
        std::lock_guard guard(published_lock);
        published = state_reply(ConnState::Connected, std::move(note));
    }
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

    // Waits up to `period` for `watch` to report the child's end (just sleeps without a watch);
    // false when the manager is going away.
    bool wait_for_exit(const platform::ExitWatch& watch, std::chrono::milliseconds period) {
        if (!watch) return sleep(period);
        (void)watch.wait(period);
        std::lock_guard guard(lock);
        return !stopping;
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
    file_work_stop_.raise();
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

std::optional<std::string> Manager::lift_block() {
    if (auto lifted = firewall_.apply(FirewallPolicy::Open); !lifted) {
        warn_service(fmt::format("kill-switch: firewall block not lifted: {}", lifted.error()));
        return fmt::format(fmt::runtime(common::kBlockNotLifted), lifted.error());
    }
    std::lock_guard state(tunnel_->lock);
    if (std::exchange(tunnel_->blocked, false)) log_service("kill-switch: firewall block lifted");
    return std::nullopt;
}

std::optional<std::string> Manager::raise_block(std::string_view applied_line, bool rebuild) {
    if (auto applied =
            rebuild ? firewall_.rebuild_block() : firewall_.apply(FirewallPolicy::Blocked);
        !applied) {
        warn_service(fmt::format("kill-switch: firewall BLOCK failed: {}", applied.error()));
        return fmt::format(fmt::runtime(common::kBlockFailed), applied.error());
    }
    tunnel_->blocked = true;
    log_service(applied_line);
    return std::nullopt;
}

void Manager::keep_found_block() {
    const auto found = firewall_.blocked();
    if (!found) {
        warn_service(
            fmt::format("kill-switch: cannot tell whether a block stands: {}", found.error()));
        return;
    }
    if (!*found) return;
    // Left by a service that was killed, or by this one before: the machine stays cut off until
    // the user disconnects or connects, as after a drop. It is put up again as it stands while no
    // sing-box runs: the run it let out ended with that service, and a socket that run handed on
    // keeps its mark.
    std::lock_guard state(tunnel_->lock);
    tunnel_->blocked = true;
    (void)raise_block("kill-switch: a block left standing is kept, without sing-box's exemption");
    tunnel_->settle(ConnState::Error, dropped_text(common::kBlockStands));
}

namespace {

// The configuration holds the user's keys, and the copies the user's files: they live no longer
// than their sing-box.
void remove_tunnel_files(const ManagerSettings& settings) {
    std::error_code ec;
    std::filesystem::remove(settings.service_dir / kSingboxConfigFile, ec);
    clear_inputs(settings.inputs_dir);
}

// Stops sing-box (with the state lock held) and removes the files it was given.
void stop_singbox(std::unique_ptr<platform::ChildProcess>& child, const ManagerSettings& settings) {
    if (auto stopping = std::move(child)) {
        (void)stopping->terminate(settings.timing.stop_grace);
        log_service("disconnected");
    }
    remove_tunnel_files(settings);
}

}  // namespace

Response Manager::disconnect_locked() {
    {
        std::lock_guard state(tunnel_->lock);
        tunnel_->user_stop = true;
        ++tunnel_->generation;
        stop_singbox(tunnel_->child, settings_);
        tunnel_->settle(ConnState::Idle);
    }
    (void)firewall_.exempt_singbox_run(std::nullopt);
    cleanup_adapter();
    if (auto failed = lift_block()) {
        // The machine may still be cut off: say so, and the next disconnect tries again.
        std::lock_guard state(tunnel_->lock);
        tunnel_->settle(ConnState::Error, *failed);
        return state_reply(ConnState::Error, *failed);
    }
    return state_reply(ConnState::Idle);
}

Response Manager::disconnect() {
    cancel_file_work();
    std::lock_guard op(op_lock_);
    // This disconnect has its turn: what it cut short has answered.
    file_work_stop_.lower();
    return disconnect_locked();
}

Response Manager::status() {
    std::lock_guard guard(tunnel_->published_lock);
    if (tunnel_->published_end && tunnel_->published_end.wait(0ms)) return tunnel_->published_drop;
    return tunnel_->published;
}

Response Manager::fail(std::string message, bool blocked) {
    std::lock_guard state(tunnel_->lock);
    tunnel_->user_stop = true;
    ++tunnel_->generation;
    stop_singbox(tunnel_->child, settings_);
    // The block put up for the tunnel stays: a tunnel that was asked for with the kill switch
    // never leaves the machine open, started or not. It lets nothing of that run out any more.
    if (blocked) {
        const auto failed = firewall_.exempt_singbox_run(std::nullopt)
                                ? raise_block("kill-switch: firewall BLOCK applied")
                                : std::nullopt;
        message =
            common::with_block_outcome(message, failed.value_or(std::string(common::kBlockStands)));
    }
    cleanup_adapter();
    warn_service(fmt::format("error: {}", message));
    tunnel_->settle(ConnState::Error, message);
    return state_reply(ConnState::Error, message);
}

namespace {

// The log line of a change the news told of.
std::string change_heard(const FirewallNews& news) {
    const auto by = news.by.empty() ? std::string() : fmt::format(" by {}", news.by);
    if (news.changes == 1)
        return fmt::format("kill-switch: the firewall's table was changed from outside{}", by);
    return fmt::format("kill-switch: the firewall's table was changed {} times from outside{}",
                       news.changes, news.by.empty() ? "" : ", the last" + by);
}

}  // namespace

void Manager::watch_block(std::uint64_t generation, FirewallWatch& watch) {
    // When the block was last put back: a change soon after stops the tunnel.
    std::optional<Clock::time_point> put_back;
    // The first look covers the start check, before this watch began.
    for (auto news = FirewallNews::asking_for_a_look();;
         news = watch.wait(settings_.timing.watch_period)) {
        std::lock_guard state(tunnel_->lock);
        if (tunnel_->generation != generation || tunnel_->user_stop ||
            tunnel_->state != ConnState::Connected)
            return;
        // A change told of is put back without a look: by the time one could be had, it may have
        // been undone, and what it let out has left.
        std::string heard;
        if (news.changes > 0) {
            heard = change_heard(news);
        } else if (news.look) {
            const auto found = firewall_.check_block();
            if (found && *found == BlockState::Intact) continue;
            heard = !found ? fmt::format("kill-switch: the block cannot be looked at: {}",
                                         found.error())
                    : *found == BlockState::Missing
                        ? "kill-switch: the firewall's table was removed from outside"
                        : "kill-switch: the firewall's table was changed from outside";
        } else {
            continue;
        }
        // Each change counts: two in one news, or one within the window of a repair, stop it.
        if (news.changes > 1 ||
            (put_back && Clock::now() - *put_back < settings_.timing.tamper_window)) {
            warn_service(heard);
            warn_service(fmt::format("kill-switch: changed again within {} ms of its repair",
                                     settings_.timing.tamper_window.count()));
        } else {
            // Said once it stands again: each moment before may let traffic out.
            const bool back = put_block_back();
            warn_service(heard);
            if (back) {
                put_back = Clock::now();
                tunnel_->note_connected(
                    common::with_block_outcome(common::kBlockPutBack, common::kBlockStands));
                continue;
            }
        }
        // A tunnel may not run with the machine open. The block goes up before sing-box stops,
        // since only its routes keep traffic in the tunnel while the table is gone, and once more
        // after: sing-box may be what broke it (it holds CAP_NET_ADMIN). Nothing of sing-box's
        // leaves from the first of them on.
        (void)firewall_.exempt_singbox_run(std::nullopt);
        (void)raise_block("kill-switch: firewall BLOCK applied before the stop");
        tunnel_->user_stop = true;
        ++tunnel_->generation;
        stop_singbox(tunnel_->child, settings_);
        const auto failed = raise_block("kill-switch: firewall BLOCK applied");
        const auto message = common::with_block_outcome(
            common::kBlockBroken, failed.value_or(std::string(common::kBlockStands)));
        cleanup_adapter();
        warn_service(fmt::format("error: {}", message));
        tunnel_->settle(ConnState::Error, message);
        return;
    }
}

bool Manager::put_block_back() {
    if (raise_block("kill-switch: firewall block put back", true)) return false;
    // Put back means standing as put up, not merely applied: a look that fails again ends the
    // tunnel, rather than a repair after every look.
    const auto again = firewall_.check_block();
    if (again && *again == BlockState::Intact) return true;
    warn_service("kill-switch: the table does not stand as put up");
    return false;
}

// What a connect has started: sing-box, and the tail of its standard error.
struct Manager::Started {
    std::unique_ptr<platform::ChildProcess> child;
    std::shared_ptr<StderrTail> tail;
};

// A connect, step by step. Only `op_lock_` is held throughout; each step takes the state lock for
// as long as it touches the record.
Response Manager::connect(const std::string& config_json, bool kill_switch) {
    std::lock_guard op(op_lock_);
    // A block that cannot be lifted would hold the new tunnel too.
    if (auto stopped = disconnect_locked(); stopped != state_reply(ConnState::Idle)) return stopped;
    auto own = check_singbox_runs();
    if (!own) return own.error();
    const auto mark = singbox_mark_ = fresh_singbox_mark(singbox_mark_);
    if (auto unarmed = arm_block(kill_switch, *own, mark)) return *unarmed;
    wait_start_spacing();
    cleanup_adapter();
    const std::uint64_t generation = begin_attempt();
    auto adapted = adapt_config(config_json, kill_switch, mark);
    if (!adapted) return adapted.error();
    auto contain = contain_singbox(*adapted, kill_switch);
    if (!contain) return contain.error();
    auto started = start_singbox(adapted->text, *contain, kill_switch);
    if (!started) return started.error();
    if (auto failed = check_start(*started, kill_switch)) return *failed;
    return hand_to_watcher(std::move(*started), generation, kill_switch);
}

// Before any block goes up: a machine without a sing-box that can run, or without a user of its own
// for it, would otherwise stay cut off by a tunnel that can never start. Answers sing-box's own
// user when it is contained.
std::expected<std::optional<platform::Identity>, Response> Manager::check_singbox_runs() {
    std::optional<platform::Identity> own;
    if (settings_.singbox_containment) {
        auto claimed = settings_.singbox_containment->users->own();
        if (!claimed)
            return std::unexpected(fail(
                fmt::format(fmt::runtime(common::kSingboxNotStarted), claimed.error()), false));
        own = std::move(*claimed);
    }
    auto program = find_singbox_program();
    if (program) {
        // Who it will run as, unless the configuration routes by program: its own user, else
        // the service's own.
        const auto user = own.value_or(platform::identity_of(platform::current_user_id()));
        if (auto runnable = platform::runnable_by(*program, user); !runnable)
            program = std::unexpected(runnable.error());
    }
    if (program) return own;
    warn_service(fmt::format("sing-box cannot run: {}", program.error()));
    return std::unexpected(fail(std::string(common::kSingboxMissing), false));
}

// With the kill switch the block stands again at once, through the wait between two starts,
// before sing-box starts and as long as it runs: its death then needs no reaction, since its link
// goes with it and nothing else may leave. It lets out the traffic of the run about to start
// alone, by its fresh `mark`, which no socket carries yet, and of sing-box's own user alone
// (`own`), until a configuration that routes by program has it run as the served user.
std::optional<Response> Manager::arm_block(bool kill_switch,
                                           const std::optional<platform::Identity>& own,
                                           std::uint32_t mark) {
    (void)firewall_.exempt_singbox_user(own ? std::optional(own->uid) : std::nullopt);
    (void)firewall_.exempt_singbox_run(mark);
    if (!kill_switch) return std::nullopt;
    std::optional<std::string> unarmed;
    {
        std::lock_guard state(tunnel_->lock);
        unarmed = raise_block(fmt::format(
            "kill-switch: firewall armed: only the tunnel leaves, and sing-box's run marked {:#x}",
            mark));
    }
    if (unarmed) return fail(*unarmed, false);
    return std::nullopt;
}

void Manager::wait_start_spacing() {
    std::optional<Clock::time_point> last_start;
    {
        std::lock_guard state(tunnel_->lock);
        last_start = tunnel_->last_start;
    }
    if (!last_start) return;
    const auto since = Clock::now() - *last_start;
    if (since < settings_.timing.start_spacing)
        std::this_thread::sleep_for(settings_.timing.start_spacing - since);
}

// Counts for the spacing whether or not the start succeeds; answers this tunnel's generation.
std::uint64_t Manager::begin_attempt() {
    std::lock_guard state(tunnel_->lock);
    tunnel_->user_stop = false;
    tunnel_->last_start = Clock::now();
    return ++tunnel_->generation;
}

// The configuration as sing-box gets it, with the files it reads copied in as the user could read
// them. The only step that waits on the user (their files): a disconnect cuts it short.
std::expected<AdaptedConfig, Response> Manager::adapt_config(const std::string& config_json,
                                                             bool kill_switch, std::uint32_t mark) {
    InputCopier copier(settings_.inputs_dir, settings_.file_reader,
                       {settings_.timing.file_answer, &file_work_stop_});
    const ConfigPolicy policy{
        settings_.work_dir, [&copier](const std::string& source) { return copier.copy(source); },
        [](std::string_view note) { log_service(fmt::format("config: {}", note)); }, mark};
    auto adapted = adapt_singbox_config(config_json, policy);
    if (adapted) return std::move(*adapted);
    using Kind = platform::UserFileError::Kind;
    if (copier.cut_short() == Kind::Interrupted) {
        // The disconnect that cut it short comes next and settles the state; the block goes with
        // it.
        std::lock_guard state(tunnel_->lock);
        stop_singbox(tunnel_->child, settings_);
        log_service("connect cancelled");
        return std::unexpected(
            state_reply(ConnState::Error, std::string(common::kConnectCancelled)));
    }
    if (copier.cut_short() == Kind::NoAnswer) {
        log_service(fmt::format("config: {}", adapted.error()));
        return std::unexpected(fail(file_answer_text(settings_.timing.file_answer), kill_switch));
    }
    // The configuration holds the user's keys: its size goes to the log, never its text.
    warn_service(fmt::format("bad config ({} bytes)", config_json.size()));
    return std::unexpected(
        fail(fmt::format(fmt::runtime(common::kConfigRefused), adapted.error()), kill_switch));
}

// Whom this start runs as, and what follows that user: the block's exemption for sing-box's
// traffic, its working folder, the copies of its files (and, through the containment, its
// configuration and its TUN node). None where sing-box is not contained.
std::expected<std::optional<platform::Containment>, Response> Manager::contain_singbox(
    const AdaptedConfig& adapted, bool kill_switch) {
    if (!settings_.singbox_containment) return std::nullopt;
    const auto failed = [&](const std::string& why) {
        return std::unexpected(
            fail(fmt::format(fmt::runtime(common::kSingboxNotStarted), why), kill_switch));
    };
    auto identity = settings_.singbox_containment->users->for_config(adapted.finds_programs);
    if (!identity) return failed(identity.error());
    const auto& user = identity->user;
    log_service(identity->own ? fmt::format("sing-box runs as its own user, uid {}", user.uid)
                              : fmt::format("sing-box runs as the served user, uid {}: the "
                                            "configuration routes by program",
                                            user.uid));
    if (firewall_.exempt_singbox_user(identity->own ? std::optional(user.uid) : std::nullopt) &&
        kill_switch) {
        std::optional<std::string> unarmed;
        {
            std::lock_guard state(tunnel_->lock);
            unarmed = raise_block("kill-switch: firewall armed: only the tunnel leaves");
        }
        if (unarmed) return std::unexpected(fail(*unarmed, false));
    }
    if (auto handed = hand_work_dir(settings_.work_dir, user, settings_.trash_dir); !handed)
        return failed(handed.error());
    if (auto readable = let_singbox_read(settings_.inputs_dir, user.uid); !readable)
        return failed(readable.error());
    auto contain = settings_.singbox_containment->containment;
    contain.user = user;
    return contain;
}

std::expected<Manager::Started, Response> Manager::start_singbox(
    const std::string& adapted, const std::optional<platform::Containment>& contain,
    bool kill_switch) {
    auto child =
        spawn_singbox(runner_, settings_.service_dir, adapted, settings_.work_dir, contain);
    if (!child)
        return std::unexpected(fail(
            fmt::format(fmt::runtime(common::kSingboxNotStarted), child.error()), kill_switch));
    common::write_log_line("singbox", "=== sing-box started ===");
    Started started{std::move(*child), std::make_shared<StderrTail>()};
    threads_->start([fd = started.child->take_stdout()]() mutable {
        copy_singbox_output(std::move(fd), nullptr);
    });
    threads_->start([fd = started.child->take_stderr(), tail = started.tail]() mutable {
        copy_singbox_output(std::move(fd), std::move(tail));
    });
    return started;
}

// Whether the start took: sing-box still runs after the start check. The check ends early when
// sing-box does, so a failed start is reported (and, with the kill switch, blocked) at once.
std::optional<Response> Manager::check_start(Started& started, bool kill_switch) {
    auto& child = *started.child;
    (void)threads_->wait_for_exit(child.watch_exit(), settings_.timing.start_check);
    auto ended = child.try_wait();
    if (!ended) {
        // Never leave a root-started sing-box running untracked.
        (void)child.terminate(settings_.timing.stop_grace);
        return fail(fmt::format(fmt::runtime(common::kSingboxUnwatchable), ended.error()),
                    kill_switch);
    }
    if (!*ended) return std::nullopt;
    started.tail->wait_closed(500ms);
    const auto status = (*ended)->describe();
    warn_service(fmt::format("connect failed: {}", status));
    return fail(fmt::format(fmt::runtime(common::kSingboxExited), status,
                            started.tail->joined_last(kTailShown)),
                kill_switch);
}

Response Manager::hand_to_watcher(Started started, std::uint64_t generation, bool kill_switch) {
    std::lock_guard state(tunnel_->lock);
    // The watcher starts before the tunnel counts as connected: when no thread can be started,
    // sing-box goes with `started` and no unwatched tunnel is left behind. It looks at the record
    // only once this lock is released.
    threads_->start([this, tunnel = tunnel_, generation, kill_switch,
                     end = started.child->watch_exit()]() mutable {
        watch_tunnel(std::move(tunnel), generation, kill_switch, std::move(end));
    });
    // A block that something else removes or changes is put back while the tunnel runs.
    if (kill_switch)
        if (auto watch = firewall_.watch())
            threads_->start(
                [this, generation, watch = std::move(watch)] { watch_block(generation, *watch); });
    auto end = started.child->watch_exit();
    tunnel_->child = std::move(started.child);
    tunnel_->settle_connected(
        std::move(end),
        state_reply(ConnState::Error, dropped_text(kill_switch ? std::optional(common::kBlockStands)
                                                               : std::nullopt)));
    log_service("connected");
    return state_reply(ConnState::Connected);
}

// Hears of sing-box's end at once through the exit watch; the watch period is only its fallback.
// Ends without a word once its tunnel is no longer the current one.
void Manager::watch_tunnel(std::shared_ptr<Tunnel> tunnel, std::uint64_t generation,
                           bool kill_switch, platform::ExitWatch end) {
    for (;;) {
        if (!threads_->wait_for_exit(end, settings_.timing.watch_period)) return;
        std::lock_guard state(tunnel->lock);
        if (tunnel->generation != generation || tunnel->user_stop ||
            tunnel->state != ConnState::Connected)
            return;
        if (tunnel->child) {
            auto done = tunnel->child->try_wait();
            if (done && !*done) continue;
        }
        // The block has stood all along; it is put up again in one transaction (it never opens
        // meanwhile), without the run's exemption, and in case something removed it while the
        // tunnel ran.
        std::optional<std::string> outcome;
        if (kill_switch) {
            // Nothing of the run that ended leaves any more: a socket it handed on keeps its mark.
            (void)firewall_.exempt_singbox_run(std::nullopt);
            const auto failed = raise_block("kill-switch: firewall BLOCK applied");
            outcome = failed.value_or(std::string(common::kBlockStands));
            warn_service(failed ? "tunnel dropped: kill-switch failed"
                                : "tunnel dropped: kill-switch engaged");
        } else {
            warn_service("tunnel dropped");
        }
        // Clients learn of the drop as soon as the block stands, not after the clean-up.
        tunnel->settle(ConnState::Error, dropped_text(outcome));
        if (tunnel->child) {
            // Ended (or unknowable): make sure it is gone, with anything it left, and reaped.
            (void)tunnel->child->terminate(settings_.timing.stop_grace);
            tunnel->child.reset();
            remove_tunnel_files(settings_);
        }
        cleanup_adapter();
        return;
    }
}

}  // namespace velka::service
