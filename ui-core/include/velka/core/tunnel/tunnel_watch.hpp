#pragma once

// The client's one watch of the tunnel: asked by the background (background_work.hpp) to poll the
// service on a period that follows the window, and at once after each tunnel command, it keeps
// what the client can know of the tunnel, sets the tray from it and tells the page
// ("tunnel:state") only when something changed, so a connected client with nothing happening
// wakes neither the page nor the window. `vpn_status` polls through it and answers the kept
// record. The protocol with the service is unchanged: the watch only sends `status`, which names
// no location, so what the tunnel uses is what this client's own connect asked for, kept in its
// product folder for a client started again while the tunnel runs; the location's name is the
// one the backend's lists give it (servers/location_book.hpp).
//
// Lock: lock_ guards the record and what the watch was told; publish_lock_ orders a change with
// what it tells (taken first, never under lock_); tick_lock_ makes polls one at a time (the
// background's and vpn_status's). The location names are looked up under lock_.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "velka/common/json.hpp"
#include "velka/common/pipe_protocol.hpp"
#include "velka/core/command_table.hpp"
#include "velka/core/service_link/pipe_client.hpp"

namespace velka::core {

struct AppState;
class EventEmitter;
class TrayState;

// How often the watch polls while the window is seen: the ring, its timer and the traffic row
// follow the tunnel at once.
inline constexpr std::chrono::milliseconds kTunnelWatchPeriod{500};
// How often while it is hidden or minimised: only a tunnel's death must then be shown (the tray
// stops pulsing, the page reconnects and says so), as soon as the page's own status poll once
// showed it; the kill switch, in the service, does not wait for it.
inline constexpr std::chrono::milliseconds kTunnelWatchUnseenPeriod{3000};

// The server code of the backend's choice, and the location's name while no list names the one
// its configuration came for.
inline constexpr std::string_view kAutoServer = "auto";
inline constexpr std::string_view kAutoName = "Авто";

// Whether the service has answered: never since the client started, now, or not any more.
enum class ServiceSeen : std::uint8_t { Never, Up, Gone };

// What the tunnel uses, as this client knows it: the kind its connect asked for and the location it
// goes to: the one asked, or for the backend's choice the one its configuration came for, else
// "auto" (both empty when unknown: a tunnel found running with nothing kept of it); the location's
// name as the list shows it (without its flag) and its flag, as a list the backend gave this client
// named that code ("Авто" and none for the backend's choice that no list names); and when the
// service first answered connected (milliseconds since the epoch; none until then).
struct TunnelConnection {
    std::string kind{};
    std::string server{};
    std::string name{};
    std::string flag{};
    std::optional<std::int64_t> since{};

    bool operator==(const TunnelConnection&) const = default;
    static constexpr std::string_view json_name = "TunnelConnection";
    static constexpr auto json_fields =
        std::make_tuple(common::json::field("kind", &TunnelConnection::kind),
                        common::json::field("server", &TunnelConnection::server),
                        common::json::field("name", &TunnelConnection::name),
                        common::json::field("flag", &TunnelConnection::flag),
                        common::json::field("since", &TunnelConnection::since));
};

// What the client knows of the tunnel; the payload of "tunnel:state" and the answer of
// `vpn_status`.
struct TunnelRecord {
    common::ConnState state = common::ConnState::Idle;
    // The user's text of the state's error, and its code.
    std::optional<std::string> error;
    std::optional<ErrorCode> code;
    // The kill switch's block stands: the machine is cut off until a disconnect or a connect.
    bool block = false;
    ServiceSeen service = ServiceSeen::Never;
    // Why the service never started, or why it is gone, when known.
    std::optional<CommandError> service_error;
    // No runnable sing-box was found where the service looks for it.
    bool singbox_missing = false;
    // While the tunnel is connecting or connected: what it uses.
    std::optional<TunnelConnection> connection;

    bool operator==(const TunnelRecord&) const = default;
};

// {"state":…,"error":…,"code":…,"block":…,"service":…,"service_error":…,"singbox_missing":…,
//  "connection":{"kind":…,"server":…,"name":…,"flag":…,"since":…} or null}
std::string tunnel_record_json(const TunnelRecord& record);

// What the service's `status` reply says, read as the record's tunnel part (state, error, code,
// block); the service's fields are the caller's.
TunnelRecord read_status_reply(const common::Response& reply);

// A listed location's name as shown and its flag.
using LocationName = std::pair<std::string, std::string>;

// What the watch needs from outside. Every function may be called from the watch's thread.
struct TunnelWatchEnvironment {
    // One `status` request to the service.
    std::function<std::expected<common::Response, std::string>()> ask_status{};
    // Whether the platform's sing-box lookup finds the program.
    std::function<bool()> singbox_present = [] { return true; };
    // Sends "tunnel:state" with the record's JSON.
    std::function<void(std::string_view payload)> emit{};
    // The tray: connected at a location ("" when unknown) since a moment, or idle.
    std::function<void(bool connected, std::string name, std::string flag,
                       std::chrono::system_clock::time_point since)>
        set_tray{};
    // The wall clock the start of a connection is read from.
    std::function<std::chrono::system_clock::time_point()> now = std::chrono::system_clock::now;
    // What the tunnel that ran when the client last stopped used (none when nothing is kept), and
    // the keeping of it: a connection to keep, or none to forget it.
    std::function<std::optional<TunnelConnection>()> recall{};
    std::function<void(const std::optional<TunnelConnection>&)> keep{};
    // The name and flag a list of the backend gave a location code; none when no list named it.
    std::function<std::optional<LocationName>(std::string_view code)> name_location{};
    // Has `changed` called after each change of the names; answers what ends that (called when the
    // watch goes).
    std::function<std::function<void()>(std::function<void()> changed)> listen_locations{};
    // Asks whoever drives the polls for one at once; nothing where nobody does.
    std::function<void()> wake{};
    // Failed polls in a row after which a service that answered counts as gone.
    int gone_after = 2;
};

class TunnelWatch {
  public:
    explicit TunnelWatch(TunnelWatchEnvironment env);
    ~TunnelWatch();
    TunnelWatch(const TunnelWatch&) = delete;
    TunnelWatch& operator=(const TunnelWatch&) = delete;

    // One poll: asks the service, updates the record, sets the tray and emits when the record
    // changed. Returns whether it changed.
    bool tick();

    TunnelRecord record() const;
    std::string record_json() const;

    // What vpn_connect asks for: the kind and server of the tunnel it starts (a new tunnel: its
    // start is taken anew), whether the kill switch was asked, and for the backend's choice (no
    // server, or "auto") the location its configuration came for, when it names one.
    void note_connect(std::optional<std::string> kind, std::optional<std::string> server_code,
                      bool kill_switch, std::optional<std::string> configured = std::nullopt);
    // Why the service could not be started (the warm-up's or a connect's start).
    void note_service_failure(CommandError error);
    // Looks for sing-box again (at start and after a tunnel command).
    void recheck_singbox();
    // A tunnel command has run: the next poll comes at once where the background drives them.
    void poke();

  private:
    // Applies `change` to the record (under lock_), fills in what the tunnel uses, keeps it, sets
    // the tray when its part changed, emits and answers true when the record changed.
    bool update(const std::function<void(TunnelRecord&)>& change);
    // The record's connection for `next` (under lock_).
    std::optional<TunnelConnection> connection_of(const TunnelRecord& next);

    TunnelWatchEnvironment env_;
    mutable std::mutex lock_;
    // Under lock_.
    TunnelRecord record_;
    int failed_polls_ = 0;
    bool armed_ = false;
    // The connect asked last, or what was kept of the tunnel when the client started.
    std::optional<TunnelConnection> asked_;
    // asked_ is what was kept, and no answer of the service has said that tunnel is gone.
    bool recalled_ = false;
    // A connect was asked since the tunnel was last seen connected: its start is taken anew.
    bool fresh_ = false;
    // What is kept for a client started again.
    std::optional<TunnelConnection> kept_;
    // The tray's part as last set: connected (name, flag, since), or idle.
    std::optional<std::tuple<std::string, std::string, std::int64_t>> tray_shown_;
    bool tray_known_ = false;

    std::mutex tick_lock_;
    std::mutex publish_lock_;
    // Ends the watch's hearing of the location names; called first when the watch goes.
    std::function<void()> unlisten_;
};

// How the background's polls reach `state`'s service: as its commands do, but never waiting
// long, since a poll that hangs would hold up the next.
PipeClientOptions poll_pipe_options(const AppState& state);

// The watch of the application's service, its events and its tray (none when `tray` is null),
// keeping what the tunnel uses in the product folder's "tunnel.json" and naming locations from the
// state's location book.
TunnelWatchEnvironment tunnel_watch_environment(AppState& state, EventEmitter& events,
                                                TrayState* tray);

}  // namespace velka::core
