#pragma once

// The client's one watch of the tunnel: it asks the service for its state every half second (and
// at once after each tunnel command), keeps what the client can know of the tunnel, sets the tray
// from it and tells the page ("tunnel:state") only when something changed, so a connected client
// with nothing happening wakes neither the page nor the window. `vpn_status` answers the kept
// record. The protocol with the service is unchanged: the watch only sends `status`.

#include <chrono>
#include <condition_variable>
#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "velka/common/pipe_protocol.hpp"
#include "velka/core/command_table.hpp"

namespace velka::core {

struct AppHandle;

// Whether the service has answered: never since the client started, now, or not any more.
enum class ServiceSeen : std::uint8_t { Never, Up, Gone };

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

    bool operator==(const TunnelRecord&) const = default;
};

// {"state":…,"error":…,"code":…,"block":…,"service":…,"service_error":…,"singbox_missing":…}
std::string tunnel_record_json(const TunnelRecord& record);

// What the service's `status` reply says, read as the record's tunnel part (state, error, code,
// block); the service's fields are the caller's.
TunnelRecord read_status_reply(const common::Response& reply);

// What the watch needs from outside. Every function may be called from the watch's thread.
struct TunnelWatchEnvironment {
    // One `status` request to the service.
    std::function<std::expected<common::Response, std::string>()> ask_status;
    // Whether the platform's sing-box lookup finds the program.
    std::function<bool()> singbox_present = [] { return true; };
    // Sends "tunnel:state" with the record's JSON.
    std::function<void(std::string_view payload)> emit;
    // The tray: connected at a location ("" when unknown), or idle.
    std::function<void(bool connected, std::string country, std::string flag)> set_tray;
    std::chrono::milliseconds period{500};
    // Failed polls in a row after which a service that answered counts as gone.
    int gone_after = 2;
};

class TunnelWatch {
  public:
    explicit TunnelWatch(TunnelWatchEnvironment env);
    // Stops and joins the watch's thread.
    ~TunnelWatch();
    TunnelWatch(const TunnelWatch&) = delete;
    TunnelWatch& operator=(const TunnelWatch&) = delete;

    // Starts the thread that polls every period until stop(). Once.
    void start();
    // Ends the thread and waits for it; the record stays readable.
    void stop();
    // A tunnel command has run: the next poll comes at once.
    void poke();

    // One poll: asks the service, updates the record, sets the tray and emits when the record
    // changed. Returns whether it changed. The thread calls it; tests may too.
    bool tick();

    TunnelRecord record() const;
    std::string record_json() const;

    // What vpn_connect knows: the server it asked for and whether the kill switch was asked.
    void note_connect(std::optional<std::string> server_code, bool kill_switch);
    // Why the service could not be started (the warm-up's or a connect's start).
    void note_service_failure(CommandError error);
    // The names and flags of the servers the backend listed, for the tray's location.
    void learn_locations(const std::map<std::string, std::pair<std::string, std::string>>& names);
    // Looks for sing-box again (at start and after a tunnel command).
    void recheck_singbox();

  private:
    void run();
    // Applies `change` to the record (under lock_), sets the tray when its part changed, emits
    // and answers true when the record changed.
    bool update(const std::function<void(TunnelRecord&)>& change);

    TunnelWatchEnvironment env_;
    mutable std::mutex lock_;
    std::condition_variable wake_;
    bool poked_ = false;
    bool stopping_ = false;
    std::thread thread_;

    // Under lock_; record_ and the tray's part change only under publish_lock_ too.
    TunnelRecord record_;
    int failed_polls_ = 0;
    bool armed_ = false;
    std::optional<std::string> server_code_;
    std::map<std::string, std::pair<std::string, std::string>> locations_;
    std::optional<std::pair<std::string, std::string>> tray_shown_;  // connected at, or idle
    bool tray_known_ = false;

    // Serialises polls: the thread's and a test's.
    std::mutex tick_lock_;
    // Serialises changes with what they tell, outside lock_ (the tray and the page are called).
    std::mutex publish_lock_;
};

// The watch of the application's service, its events and its tray (as built when this is
// called; none when it has none). Holds no reference to `app` itself.
TunnelWatchEnvironment tunnel_watch_environment(AppHandle& app);

// The kept record when the application has a watch; otherwise one `status` request read the same
// way (a client without a watch: tests, the command driver).
std::string tunnel_state_json(AppHandle& app);

}  // namespace velka::core
