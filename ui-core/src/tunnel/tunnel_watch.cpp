/*
 * Holds one record of what the service says about the tunnel and tells the page and the tray when
 * it changes. A poll, a service failure, a sing-box recheck and a renamed location all go through
 * update, which edits a copy of the record, works out its connection and then publishes. What the
 * user asked for is noted beside the record and joins it at the next update. Locks are taken in
 * the order tick_lock_, publish_lock_, lock_; readers need only the last, so a slow poll does not
 * hold them up.
 */
#include "velka/core/tunnel/tunnel_watch.hpp"

#include <algorithm>

#include "velka/common/json_writer.hpp"
#include "velka/core/app_handle.hpp"
#include "velka/core/app_state.hpp"
#include "velka/core/local_files.hpp"
#include "velka/core/service_link/singbox_lookup.hpp"
#include "velka/core/shell/tray.hpp"
#include "velka/core/tunnel/tunnel_errors.hpp"
#include "velka/platform/atomic_file.hpp"

namespace velka::core {
namespace {

using common::ConnState;
using common::Response;

constexpr std::string_view kGone =
    "VPN-служба перестала отвечать. Перезапустите Velka VPN; если служба не поднимется, "
    "переустановите программу.";

std::string_view service_name(ServiceSeen seen) {
    switch (seen) {
        case ServiceSeen::Never:
            return "never";
        case ServiceSeen::Up:
            return "up";
        case ServiceSeen::Gone:
            return "gone";
    }
    // Reached only by a value outside the enumeration.
    return "never";
}

void append_optional(std::string& out, const std::optional<std::string>& text) {
    if (text)
        common::json::append_quoted(out, *text);
    else
        out += "null";
}

void append_code(std::string& out, std::optional<ErrorCode> code) {
    if (code)
        common::json::append_quoted(out, error_code_name(*code));
    else
        out += "null";
}

// Connecting counts as up, so a connection is already shown, without a start time, before the
// tunnel is ready.
bool tunnel_up(ConnState state) {
    return state == ConnState::Connected || state == ConnState::Connecting;
}

std::int64_t epoch_ms(std::chrono::system_clock::time_point at) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count();
}

// Far above any connection this client keeps; a larger file is not ours.
constexpr std::size_t kMaxKeptBytes = 16 * 1024;

// No server, an empty one or "auto": the backend chooses.
bool backends_choice(const std::optional<std::string>& server_code) {
    return !server_code || server_code->empty() || *server_code == kAutoServer;
}

}  // namespace

// Absent values are written as null rather than left out, so the page finds the same keys in every
// record.
std::string tunnel_record_json(const TunnelRecord& r) {
    std::string out = "{\"state\":";
    common::json::append_quoted(out, common::conn_state_name(r.state));
    out += ",\"error\":";
    append_optional(out, r.error);
    out += ",\"code\":";
    append_code(out, r.code);
    out += r.block ? ",\"block\":true" : ",\"block\":false";
    out += ",\"service\":";
    common::json::append_quoted(out, service_name(r.service));
    out += ",\"service_error\":";
    if (r.service_error)
        out += command_error_json(*r.service_error);
    else
        out += "null";
    out += r.singbox_missing ? ",\"singbox_missing\":true" : ",\"singbox_missing\":false";
    out += ",\"connection\":";
    out += r.connection ? common::json::encode(*r.connection) : "null";
    out += '}';
    return out;
}

// A reply that is neither a state nor an error leaves the defaults of TunnelRecord. Raw error text
// goes through read_service_error, which yields the message, the code and whether traffic is
// blocked.
TunnelRecord read_status_reply(const Response& reply) {
    TunnelRecord out;
    std::optional<std::string> text;
    if (const auto* state = std::get_if<Response::State>(&reply.value)) {
        out.state = state->state;
        text = state->error;
    } else if (const auto* error = std::get_if<Response::Error>(&reply.value)) {
        out.state = ConnState::Error;
        text = error->message;
    }
    if (text) {
        auto reading = read_service_error(*text);
        out.error = std::move(reading.message);
        out.code = reading.code;
        out.block = reading.block;
    }
    return out;
}

TunnelWatch::TunnelWatch(TunnelWatchEnvironment env) : env_(std::move(env)) {
    // Both start equal, so a kept tunnel that is found still running with the same details is not
    // written to disk again.
    if (env_.recall) asked_ = kept_ = env_.recall();
    recalled_ = asked_.has_value();
    // What is known from the start is told with the first change: nobody listens yet.
    record_.singbox_missing = env_.singbox_present && !env_.singbox_present();
    // A list that names the tunnel's location once it runs renames it.
    if (env_.listen_locations)
        unlisten_ = env_.listen_locations([this] { update([](TunnelRecord&) {}); });
}

TunnelWatch::~TunnelWatch() {
    // Waits for a renaming under way.
    if (unlisten_) unlisten_();
}

bool TunnelWatch::tick() {
    std::lock_guard one_poll(tick_lock_);
    // Asked before update takes its locks, so record() can be read while the service is slow to
    // answer.
    const auto reply = env_.ask_status();
    return update([&](TunnelRecord& next) {
        if (reply) {
            failed_polls_ = 0;
            TunnelRecord read = read_status_reply(*reply);
            // Copied field by field: the reply knows nothing of singbox_missing or the connection,
            // which must survive the poll.
            next.state = read.state;
            next.error = std::move(read.error);
            next.code = read.code;
            next.block = read.block;
            next.service = ServiceSeen::Up;
            next.service_error.reset();
            return;
        }
        // Nothing is known of the tunnel until the service first answers.
        if (next.service == ServiceSeen::Never) return;
        // With gone_after at 3, two failed polls change nothing and the third marks the service
        // gone. Later failures stop here, so the block is worked out once, from the last known
        // state.
        if (++failed_polls_ < env_.gone_after || next.service == ServiceSeen::Gone) return;
        // sing-box goes with its service; a block the kill switch put up stays behind.
        next.block = next.block || (armed_ && tunnel_up(next.state));
        // Must follow the line that sets block, which still reads the old state.
        next.state = ConnState::Idle;
        next.error.reset();
        next.code.reset();
        next.service = ServiceSeen::Gone;
        next.service_error = CommandError{ErrorCode::ServiceUnreachable, std::string(kGone)};
    });
}

// Called from update with lock_ held and record_ still the old one, which is how a continuing
// connection is told from a new one. Until the service first answers, the connection stays as it
// is.
std::optional<TunnelConnection> TunnelWatch::connection_of(const TunnelRecord& next) {
    if (next.service == ServiceSeen::Never) return record_.connection;
    if (!tunnel_up(next.state)) {
        // The tunnel that was kept is gone; a connect asked stays asked (the service reports idle
        // while it connects).
        recalled_ = false;
        return std::nullopt;
    }
    // A tunnel nobody here asked for still gets a connection, with empty details.
    TunnelConnection now = asked_.value_or(TunnelConnection{});
    // Looked up again on each update, so an update with an empty change is enough to rename the
    // tunnel. Without a match the earlier name stays. The lookup runs under lock_ and must not
    // call back into this watch.
    if (env_.name_location && !now.server.empty())
        if (auto named = env_.name_location(now.server)) std::tie(now.name, now.flag) = *named;
    if (next.state != ConnState::Connected) {
        // The cleared start is stored in asked_ below, so a tunnel that drops back to Connecting
        // counts from its next Connected.
        now.since.reset();
    } else if (!fresh_ && record_.state == ConnState::Connected && record_.connection &&
               record_.connection->since) {
        // Still the same tunnel: connected at 1000 and polled at 6000, it keeps 1000. After a
        // note_connect fresh_ is set, so a poll at 9000 that finds it connected starts it at 9000.
        // A recalled start is taken only if it is above zero and not in the future, as it could be
        // after the clock was set back.
        now.since = record_.connection->since;
    } else if (!(recalled_ && now.since && *now.since > 0 && *now.since <= epoch_ms(env_.now()))) {
        // A tunnel kept from before the client started goes on from its own start.
        now.since = epoch_ms(env_.now());
    }
    // Cleared only once a start is given, so a new connect is still known as new after any number
    // of idle or connecting polls.
    if (now.since) fresh_ = false;
    asked_ = now;
    return now;
}

// Returns whether the record changed. The change runs under lock_, so it must not call other
// methods of this watch.
bool TunnelWatch::update(const std::function<void(TunnelRecord&)>& change) {
    // One change at a time, told in the order made: the tray and the page never see an older
    // record after a newer one.
    std::lock_guard one_change(publish_lock_);
    std::optional<std::tuple<std::string, std::string, std::int64_t>> tray;
    bool tray_changed = false;
    // The outer optional says whether there is anything to store; an empty inner one means the
    // kept connection is to be forgotten.
    std::optional<std::optional<TunnelConnection>> keep;
    std::string payload;
    {
        std::lock_guard guard(lock_);
        TunnelRecord next = record_;
        change(next);
        next.connection = connection_of(next);
        if (next.state == ConnState::Connected && next.connection && next.connection->since)
            tray.emplace(next.connection->name, next.connection->flag, *next.connection->since);
        // The first update tells the tray even when there is no tunnel, since what it shows is not
        // yet known.
        tray_changed = !tray_known_ || tray != tray_shown_;
        tray_shown_ = tray;
        tray_known_ = true;
        // Kept once connected (with its start); forgotten once the service says it is down.
        if (next.service != ServiceSeen::Never && (!next.connection || next.connection->since) &&
            next.connection != kept_) {
            kept_ = next.connection;
            keep = kept_;
        }
        if (!(next == record_)) {
            record_ = std::move(next);
            payload = tunnel_record_json(record_);
        }
    }
    // From here lock_ is free, so these callbacks may read the record, but publish_lock_ is still
    // held: one that led back into update on this thread would lock it twice.
    if (keep && env_.keep) env_.keep(*keep);
    if (tray_changed && env_.set_tray) {
        if (tray) {
            const auto& [name, flag, since] = *tray;
            env_.set_tray(true, name, flag,
                          std::chrono::system_clock::time_point(std::chrono::milliseconds(since)));
        } else {
            env_.set_tray(false, "", "", {});
        }
    }
    if (!payload.empty() && env_.emit) env_.emit(payload);
    // A record's JSON has at least its braces, so an empty payload can only mean that nothing
    // changed.
    return !payload.empty();
}

TunnelRecord TunnelWatch::record() const {
    std::lock_guard guard(lock_);
    return record_;
}

std::string TunnelWatch::record_json() const {
    return tunnel_record_json(record());
}

// Changes only what is asked, not the record: the next update that finds the tunnel up shows it.
// The backend's choice with "de-1" configured gives server "de-1" under kAutoName; with nothing
// configured the server is kAutoServer.
void TunnelWatch::note_connect(std::optional<std::string> kind,
                               std::optional<std::string> server_code, bool kill_switch,
                               std::optional<std::string> configured) {
    TunnelConnection asked{.kind = std::move(kind).value_or("")};
    if (!backends_choice(server_code)) {
        asked.server = std::move(*server_code);
    } else {
        // Named once a list names the location; until then, by the choice itself.
        asked.server =
            configured && !configured->empty() ? std::move(*configured) : std::string(kAutoServer);
        asked.name = kAutoName;
    }
    std::lock_guard guard(lock_);
    asked_ = std::move(asked);
    recalled_ = false;
    fresh_ = true;
    // Read by tick if the service vanishes, to decide whether a block is left behind.
    armed_ = kill_switch;
}

void TunnelWatch::note_service_failure(CommandError error) {
    update([&error](TunnelRecord& next) {
        // Dropped while the service answers, and cleared by the next poll that gets a reply.
        if (next.service != ServiceSeen::Up) next.service_error = std::move(error);
    });
}

void TunnelWatch::recheck_singbox() {
    // Looked for before update, so that no lock is held during the search.
    const bool missing = env_.singbox_present && !env_.singbox_present();
    update([missing](TunnelRecord& next) { next.singbox_missing = missing; });
}

void TunnelWatch::poke() {
    if (env_.wake) env_.wake();
}

// Only lowers the limits: a timeout of 10 s becomes 2 s, while one of 500 ms stays.
PipeClientOptions poll_pipe_options(const AppState& state) {
    PipeClientOptions pipe = state.tunnel_links.pipe;
    // A busy or slow service is asked again soon.
    pipe.timeout = std::min(pipe.timeout, std::chrono::milliseconds(2000));
    pipe.busy_tries = std::min(pipe.busy_tries, 3);
    return pipe;
}

// The callbacks refer to state, events and tray without owning them, so all three must outlive the
// watch.
TunnelWatchEnvironment tunnel_watch_environment(AppState& state, EventEmitter& events,
                                                TrayState* tray) {
    const auto kept_path = local_dir() / "tunnel.json";
    return {
        .ask_status =
            [&state] {
                return state.service_queries.request_timeout({common::Request::Status{}},
                                                             poll_pipe_options(state));
            },
        .singbox_present = [] { return find_singbox_exe(singbox_places()).has_value(); },
        .emit = [&events](std::string_view payload) { events.emit("tunnel:state", payload); },
        .set_tray =
            [tray](bool connected, std::string name, std::string flag,
                   std::chrono::system_clock::time_point since) {
                if (tray) tray->set_state(connected, std::move(name), std::move(flag), since);
            },
        .recall = [kept_path]() -> std::optional<TunnelConnection> {
            const auto text = platform::read_file_if_present(kept_path, kMaxKeptBytes);
            // An unreadable file and an absent one both mean that nothing was kept, as does text
            // that does not decode.
            if (!text || !*text) return std::nullopt;
            auto kept = common::json::decode<TunnelConnection>(**text);
            if (!kept) return std::nullopt;
            return std::move(*kept);
        },
        // A failed write leaves an older start behind, which a later connect replaces.
        .keep =
            [kept_path](const std::optional<TunnelConnection>& kept) {
                if (kept) {
                    (void)save_local_file(kept_path, common::json::encode(*kept));
                } else {
                    // Removal may fail, for instance with no file there, and must not throw into
                    // update.
                    std::error_code ignored;
                    std::filesystem::remove(kept_path, ignored);
                }
            },
        .name_location = [&state](std::string_view code) { return state.locations.find(code); },
        .listen_locations =
            [&state](std::function<void()> changed) {
                // What listen returns is what the destructor calls to stop listening.
                return state.locations.listen(std::move(changed));
            },
    };
}

}  // namespace velka::core
