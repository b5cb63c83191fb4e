#include "velka/core/tunnel/tunnel_watch.hpp"

#include <algorithm>

#include "velka/common/json_writer.hpp"
#include "velka/core/app_handle.hpp"
#include "velka/core/app_state.hpp"
#include "velka/core/servers/speedtest_setup.hpp"
#include "velka/core/shell/tray.hpp"
#include "velka/core/tunnel/tunnel_errors.hpp"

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

bool tunnel_up(ConnState state) {
    return state == ConnState::Connected || state == ConnState::Connecting;
}

}  // namespace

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
    out += r.singbox_missing ? ",\"singbox_missing\":true}" : ",\"singbox_missing\":false}";
    return out;
}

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
    recheck_singbox();
}

TunnelWatch::~TunnelWatch() {
    stop();
}

void TunnelWatch::start() {
    std::lock_guard guard(lock_);
    if (thread_.joinable() || stopping_) return;
    thread_ = std::thread([this] { run(); });
}

void TunnelWatch::stop() {
    {
        std::lock_guard guard(lock_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void TunnelWatch::poke() {
    {
        std::lock_guard guard(lock_);
        poked_ = true;
    }
    wake_.notify_all();
}

void TunnelWatch::run() {
    for (;;) {
        tick();
        std::unique_lock guard(lock_);
        wake_.wait_for(guard, env_.period, [this] { return poked_ || stopping_; });
        if (stopping_) return;
        poked_ = false;
    }
}

bool TunnelWatch::tick() {
    std::lock_guard one_poll(tick_lock_);
    const auto reply = env_.ask_status();
    return update([&](TunnelRecord& next) {
        if (reply) {
            failed_polls_ = 0;
            TunnelRecord read = read_status_reply(*reply);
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
        if (++failed_polls_ < env_.gone_after || next.service == ServiceSeen::Gone) return;
        // sing-box goes with its service; a block the kill switch put up stays behind.
        next.block = next.block || (armed_ && tunnel_up(next.state));
        next.state = ConnState::Idle;
        next.error.reset();
        next.code.reset();
        next.service = ServiceSeen::Gone;
        next.service_error = CommandError{ErrorCode::ServiceUnreachable, std::string(kGone)};
    });
}

bool TunnelWatch::update(const std::function<void(TunnelRecord&)>& change) {
    // One change at a time, told in the order made: the tray and the page never see an older
    // record after a newer one.
    std::lock_guard one_change(publish_lock_);
    std::optional<std::pair<std::string, std::string>> tray;
    bool tray_changed = false;
    std::string payload;
    {
        std::lock_guard guard(lock_);
        TunnelRecord next = record_;
        change(next);
        if (next.state == ConnState::Connected) {
            std::pair<std::string, std::string> at;
            if (server_code_)
                if (auto it = locations_.find(*server_code_); it != locations_.end())
                    at = it->second;
            tray = std::move(at);
        }
        tray_changed = !tray_known_ || tray != tray_shown_;
        tray_shown_ = tray;
        tray_known_ = true;
        if (!(next == record_)) {
            record_ = std::move(next);
            payload = tunnel_record_json(record_);
        }
    }
    if (tray_changed && env_.set_tray) {
        if (tray)
            env_.set_tray(true, tray->first, tray->second);
        else
            env_.set_tray(false, "", "");
    }
    if (!payload.empty() && env_.emit) env_.emit(payload);
    return !payload.empty();
}

TunnelRecord TunnelWatch::record() const {
    std::lock_guard guard(lock_);
    return record_;
}

std::string TunnelWatch::record_json() const {
    return tunnel_record_json(record());
}

void TunnelWatch::note_connect(std::optional<std::string> server_code, bool kill_switch) {
    std::lock_guard guard(lock_);
    server_code_ = std::move(server_code);
    armed_ = kill_switch;
}

void TunnelWatch::note_service_failure(CommandError error) {
    update([&error](TunnelRecord& next) {
        if (next.service != ServiceSeen::Up) next.service_error = std::move(error);
    });
}

void TunnelWatch::learn_locations(
    const std::map<std::string, std::pair<std::string, std::string>>& names) {
    update([&](TunnelRecord&) {
        for (const auto& [code, at] : names) locations_[code] = at;
    });
}

void TunnelWatch::recheck_singbox() {
    const bool missing = env_.singbox_present && !env_.singbox_present();
    update([missing](TunnelRecord& next) { next.singbox_missing = missing; });
}

TunnelWatchEnvironment tunnel_watch_environment(AppHandle& app) {
    PipeClientOptions pipe = app.state.tunnel_links.pipe;
    // A poll that hangs would hold up the next; a busy or slow service is asked again soon.
    pipe.timeout = std::min(pipe.timeout, std::chrono::milliseconds(2000));
    pipe.busy_tries = std::min(pipe.busy_tries, 3);
    return {
        .ask_status =
            [pipe, &queries = app.state.service_queries] {
                return queries.request_timeout({common::Request::Status{}}, pipe);
            },
        .singbox_present = [] { return find_singbox_exe(singbox_places()).has_value(); },
        .emit = [events = &app.events](
                    std::string_view payload) { events->emit("tunnel:state", payload); },
        .set_tray =
            [tray = app.tray](bool connected, std::string country, std::string flag) {
                if (tray) tray->set_state(connected, std::move(country), std::move(flag));
            },
    };
}

std::string tunnel_state_json(AppHandle& app) {
    if (app.tunnel_watch) return app.tunnel_watch->record_json();
    TunnelRecord record;
    if (const auto reply =
            pipe_request_timeout({common::Request::Status{}}, app.state.tunnel_links.pipe)) {
        record = read_status_reply(*reply);
        record.service = ServiceSeen::Up;
    }
    return tunnel_record_json(record);
}

}  // namespace velka::core
