// vpn_connect through the real command table: a real AppState against the HTTPS test backend, a
// stub service that records the request lines and plays scripted replies.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>

#include "tunnel_world.hpp"
#include "velka/common/service_texts.hpp"
#include "velka/core/local_files.hpp"
#include "velka/core/session_command.hpp"
#include "velka/core/shell/machine_description.hpp"
#include "velka/core/tunnel/config_cache.hpp"
#include "velka/core/tunnel/tunnel_errors.hpp"

namespace velka::core::testing {
namespace {

using Strings = std::vector<std::string>;

// The endpoint has an MTU of 1408 and no keepalive, so the settings test can tell a rewritten
// value from the one sent by the backend.
const std::string kWg =
    R"({"endpoints":[{"type":"wireguard","tag":"wg","mtu":1408,"peers":[{"public_key":"k"}]}],)"
    R"("inbounds":[{"type":"tun","mtu":1500}],"outbounds":[{"type":"direct","tag":"direct"}],)"
    R"("route":{"final":"wg"}})";
// Only the first outbound names a server, so one connect has exactly one host to look up.
const std::string kVless =
    R"({"inbounds":[{"type":"tun"}],"outbounds":[{"type":"vless","tag":"p1",)"
    R"("server":"vpn.example","server_port":443},{"type":"direct","tag":"direct"}],)"
    R"("route":{"final":"p1"}})";

// The label as it stands in the body of an acquire: quoted, or a bare null when the device has no
// name.
std::string label_json() {
    const auto label = device_display_name();
    return label ? "\"" + *label + "\"" : "null";
}

class ConnectTest : public TunnelTest {
  protected:
    // The acquire succeeds unless a test scripts it otherwise, and it names service 77, which none
    // of the tests asks for.
    void SetUp() override {
        TunnelTest::SetUp();
        sign_in();
        script("POST", "/wg/session/acquire", {.body = R"({"userServiceId":77})"});
    }

    // Returns the first connect line the service received, not the latest, and an empty text when
    // there was none. A test with several connects has to look at `lines().back()` for the last.
    std::string connect_line() const {
        for (const auto& line : service_->lines())
            if (line.find(R"("cmd":"connect")") != std::string::npos) return line;
        return "";
    }

    bool lock_held() const {
        // The lock's state is shared with the running application, so it is read under its mutex.
        std::lock_guard lock(app_->state->wg_lock->mutex);
        return app_->state->wg_lock->lock.held;
    }
};

TEST_F(ConnectTest, WireGuardFromTheCacheOfTheSamePoolTakesTheLock) {
    cache_put_wg_active("wg", 3, "DE", kWg);
    // Taken after SetUp, so that the list below holds just what this connect sent.
    const auto acquire = builtin_->request_count();
    EXPECT_EQ(call("vpn_connect", R"({"serverCode":"DE","prefer":"wg","userServiceId":3})"),
              "\"connected\"");
    // No GET for a configuration: the entry is for the same server, and the acquire is the only
    // request.
    EXPECT_EQ(sent(*builtin_, acquire), Strings{"POST /wg/session/acquire"});
    // The acquire asks for service 3, the one named by the connect; the 77 comes back in the reply
    // and is what the lock keeps.
    EXPECT_EQ(builtin_->requests().back().body,
              R"({"label":)" + label_json() + R"(,"userServiceId":3})");
    // The status is asked first on every connect, to find an error state that has to be cleared
    // before going on.
    EXPECT_EQ(service_->cmds(), (Strings{"status", "connect"}));
    EXPECT_TRUE(logged("[cache] WG/AWG из кэша (тот же пул)"));
    EXPECT_TRUE(logged("connect requested: server=Some(\"DE\") prefer=Some(\"wg\")"));
    EXPECT_TRUE(logged("connect result: connected"));
    EXPECT_TRUE(logged("wg: lock acquired (usid=77)"));
    // The id the backend named, the counter moved by the release and the acquire, and the
    // heartbeat started with the new value.
    EXPECT_TRUE(lock_held());
    EXPECT_EQ(app_->state->wg_lock->lock.user_service_id, 77);
    EXPECT_EQ(app_->state->wg_generation->load(), 2u);
    EXPECT_EQ(app_->tasks.jobs.size(), 1u);
    // Neither the configuration nor the token reaches the log.
    EXPECT_EQ(log().find("public_key"), std::string::npos);
    EXPECT_EQ(log().find("tok-1"), std::string::npos);
}

// The entry serves although the request names no server, has another protocol and service, or has
// no service at all. Only a different server would cause a fetch.
TEST_F(ConnectTest, TheCacheHitComparesOnlyTheServer) {
    const struct {
        std::string proto, args;
    } cases[] = {
        {"wg", R"({"prefer":"wg","userServiceId":3})"},
        {"awg", R"({"serverCode":"DE","prefer":"wg","userServiceId":9})"},
        {"wg", R"({"serverCode":"DE","prefer":"awg"})"},
    };
    for (const auto& c : cases) {
        cache_put_wg_active(c.proto, 3, "DE", kWg);
        EXPECT_EQ(call("vpn_connect", c.args), "\"connected\"") << c.args;
    }
    // Looks for configuration requests alone, because the connects with "wg" still send their
    // acquire.
    for (const auto& line : backend_sent())
        EXPECT_FALSE(line.starts_with("GET /vpn-config")) << line;
}

// With an empty cache the configuration is fetched and then stored under the protocol, service and
// server of the request. AmneziaWG takes part in no session, so there is no acquire, no lock and
// no heartbeat.
TEST_F(ConnectTest, AmneziaWgFetchIsCachedAsSentAndTakesNoLock) {
    script("GET", "/vpn-config", {.body = kWg});
    EXPECT_EQ(call("vpn_connect", R"({"serverCode":"DE","prefer":"awg","userServiceId":3})"),
              "\"connected\"");
    EXPECT_EQ(backend_sent(),
              Strings{"GET /vpn-config?server=DE&prefer=awg&userServiceId=3&awg=1"});
    const auto entry = cache_get_wg_active();
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->proto, "awg");
    EXPECT_EQ(entry->user_service_id, 3);
    EXPECT_EQ(entry->server_code, "DE");
    // The text from the backend is what is stored, not the one edited for this connect.
    EXPECT_EQ(entry->config, kWg);
    EXPECT_EQ(service_->cmds(), (Strings{"status", "connect"}));
    EXPECT_FALSE(lock_held());
    EXPECT_TRUE(app_->tasks.jobs.empty());
    // WireGuard names are never pinned.
    EXPECT_TRUE(resolver_->asked().empty());
}

TEST_F(ConnectTest, EveryOtherPreferenceTakesTheVlessPath) {
    // The address comes from a range reserved for documentation, so it cannot be mistaken for one
    // from a real lookup.
    resolver_->answer("vpn.example", std::vector<platform::IpAddress>{{.text = "203.0.113.7"}});
    script("GET", "/vpn-config", {.body = kVless});
    // The values are pieces of JSON, hence the quotes inside them and the bare null. "WG" in
    // capitals is not "wg" and falls to the VLESS path like the others.
    for (const char* prefer : {R"("WG")", R"("vless")", "null", R"("mobile")"}) {
        const auto from = builtin_->request_count();
        // The doubled braces are fmt's way of writing a single one. With "vless" the arguments
        // become {"prefer":"vless","userServiceId":null}.
        EXPECT_EQ(
            call("vpn_connect", fmt::format(R"({{"prefer":{},"userServiceId":null}})", prefer)),
            "\"connected\"")
            << prefer;
        const Strings sent_now = sent(*builtin_, from);
        ASSERT_EQ(sent_now.size(), 1u) << prefer;
        EXPECT_TRUE(sent_now[0].starts_with("GET /vpn-config?")) << sent_now[0];
        // A null service is left out of the query, not sent as an empty value.
        EXPECT_EQ(sent_now[0].find("userServiceId"), std::string::npos);
    }
    // One lookup for each of the four connects: the names are resolved anew every time, and the
    // "direct" outbound has no host.
    EXPECT_EQ(resolver_->asked().size(), 4u);
    EXPECT_NE(connect_line().find("203.0.113.7"), std::string::npos) << connect_line();
    // No service named: the VLESS cache is neither read nor written.
    EXPECT_TRUE(read_config_cache().vless.empty());
    EXPECT_FALSE(lock_held());
}

TEST_F(ConnectTest, VlessIsCachedPerServiceAndServedFromTheCacheNextTime) {
    script("GET", "/vpn-config", {.body = kVless});
    // Finds no entry for service 4, fetches the configuration and stores it under that id. The
    // same call again is then answered from the cache, so the backend sees one request.
    EXPECT_EQ(call("vpn_connect", R"({"prefer":"vless","userServiceId":4})"), "\"connected\"");
    EXPECT_EQ(call("vpn_connect", R"({"prefer":"vless","userServiceId":4})"), "\"connected\"");
    EXPECT_EQ(backend_sent(), Strings{"GET /vpn-config?prefer=vless&userServiceId=4&awg=1"});
    EXPECT_TRUE(logged("[cache] config из кэша (мгновенно)"));
    EXPECT_EQ(read_config_cache().vless.at(4).config, kVless);
}

TEST_F(ConnectTest, WithoutServiceTheWireGuardCacheIsReadNotWrittenAndAcquireSendsNull) {
    cache_put_wg_active("wg", 3, "DE", kWg);
    script("GET", "/vpn-config", {.body = kWg});
    // NL is not the cached DE, so the configuration is fetched. With no service to file it under,
    // the result is used but not stored, and the DE entry stays.
    EXPECT_EQ(call("vpn_connect", R"({"serverCode":"NL","prefer":"wg"})"), "\"connected\"");
    EXPECT_EQ(backend_sent(),
              (Strings{"GET /vpn-config?server=NL&prefer=wg&awg=1", "POST /wg/session/acquire"}));
    EXPECT_EQ(builtin_->requests().back().body,
              R"({"label":)" + label_json() + R"(,"userServiceId":null})");
    EXPECT_EQ(cache_get_wg_active()->server_code, "DE");
}

TEST_F(ConnectTest, BusyOnAnotherDevice) {
    // The `freeInSec` and holder fields are passed on to the page in the event, without the
    // `error` member.
    const std::string busy =
        R"({"error":"wg_busy","holderLabel":"Phone","holderStale":true,"freeInSec":90})";
    script("GET", "/vpn-config", {.status = 409, .body = busy});
    // WireGuard: the service is told to disconnect, the page gets the event.
    EXPECT_EQ(call("vpn_connect", R"({"serverCode":"DE","prefer":"wg","userServiceId":3})"),
              std::unexpected(wg_busy_error()));
    // The refusal comes at the fetch, so no connect is sent. The disconnect takes down a tunnel
    // that may be up from before.
    EXPECT_EQ(service_->cmds(), (Strings{"status", "disconnect"}));
    EXPECT_EQ(
        app_->recorder.seen(),
        Strings{R"(event wg:busy {"holderLabel":"Phone","holderStale":true,"freeInSec":90})"});
    EXPECT_TRUE(logged("wg: country change blocked (busy on another device)"));
    // VLESS: only the answer.
    EXPECT_EQ(call("vpn_connect", R"({"prefer":"vless","userServiceId":3})"),
              std::unexpected(wg_busy_error()));
    // The commands add up over both calls. The VLESS connect added its status and nothing else,
    // and the event count below stays at one.
    EXPECT_EQ(service_->cmds(), (Strings{"status", "disconnect", "status"}));
    EXPECT_EQ(app_->recorder.seen().size(), 1u);
}

TEST_F(ConnectTest, WireGuardOfflineUsesOnlyTheCachedPool) {
    // Destroys the backend, so that every request from here on fails to reach it.
    builtin_.reset();  // nothing answers
    EXPECT_EQ(
        call("vpn_connect", R"({"serverCode":"DE","prefer":"wg","userServiceId":3})"),
        std::unexpected(CommandError(std::nullopt, "Нет связи с сервером. Проверьте интернет.")));
    // Now there is an entry, but for NL while DE is asked for. Offline that gives an error of its
    // own, different from having no entry at all.
    cache_put_wg_active("wg", 3, "NL", kWg);
    EXPECT_EQ(call("vpn_connect", R"({"serverCode":"DE","prefer":"wg","userServiceId":3})"),
              std::unexpected(offline_pool_change_error()));
    EXPECT_TRUE(logged("wg: смена пула офлайн — блок"));
    // One status for each call: neither a connect nor a disconnect is sent, so an existing tunnel
    // is left as it is.
    EXPECT_EQ(service_->cmds(), (Strings{"status", "status"}));
}

TEST_F(ConnectTest, FetchErrorsEndTheConnectUnchanged) {
    // A 401 with no stored login to renew the session ends it.
    script("GET", "/vpn-config", {.status = 401});
    EXPECT_EQ(
        call("vpn_connect", R"({"prefer":"vless","userServiceId":3})"),
        std::unexpected(CommandError(ErrorCode::SessionExpired, std::string(kSessionExpiredText))));
    EXPECT_EQ(service_->cmds(), Strings{"status"});
    // The 401 above has ended the session, so this connect finds no login and gets the error for
    // not being signed in instead of the one for an expired session.
    EXPECT_EQ(call("vpn_connect", R"({"prefer":"wg"})"),
              std::unexpected(
                  CommandError(ErrorCode::NotAuthenticated, std::string(kNotAuthenticatedText))));
}

TEST_F(ConnectTest, AnErrorStateIsClearedBeforeTheFetch) {
    // The scripted status reports an error, which makes the connect send a disconnect before
    // anything else.
    service_->on("status", R"({"type":"state","state":"error","error":"x"})");
    script("GET", "/vpn-config", {.body = kWg});
    EXPECT_EQ(call("vpn_connect", R"({"prefer":"awg"})"), "\"connected\"");
    EXPECT_EQ(service_->cmds(), (Strings{"status", "disconnect", "connect"}));
    const std::string text = log();
    const auto cleared = text.find("pre-connect: cleared error state (kill-switch unblock)");
    ASSERT_NE(cleared, std::string::npos);
    // The order in the log matters: while the kill switch still blocks traffic, a fetch could not
    // get through.
    EXPECT_LT(cleared, text.find("[awg-diag]"));
}

TEST_F(ConnectTest, NoServiceAndNoProgramToStart) {
    service_.reset();
    // Points the search for the service program at a folder that has none, so starting it fails
    // and the answer can name the missing file.
    app_->state->tunnel_links.service.client_dir = app_->dir.path;
    cache_put_wg_active("wg", 3, "DE", kWg);
    EXPECT_EQ(
        call("vpn_connect", R"({"prefer":"awg"})"),
        std::unexpected(CommandError(ErrorCode::ServiceUnreachable,
                                     "Не удалось запустить VPN-службу. Файл VPN-службы не "
                                     "найден (velka-vpn-service). Переустановите Velka VPN.")));
}

TEST_F(ConnectTest, TheServicesReplyBecomesTheAnswer) {
    cache_put_wg_active("wg", 3, "DE", kWg);
    // The last case gets no reply at all. The short limit keeps its wait at 300 ms.
    app_->state->tunnel_links.pipe.timeout = std::chrono::milliseconds(300);
    // A reply decides by its state: "connected" counts as success even with an error text beside
    // it, and "error" without a text gets a default one. Replies that are no state, such as pong
    // or stats, answer "idle". An empty `reply` stands for a service that stays silent.
    const struct {
        std::optional<std::string> reply;
        CommandResult answer;
        std::string line;
    } cases[] = {
        {R"({"type":"state","state":"connected","error":"dropped"})", "\"connected\"",
         "connect result: connected"},
        {R"({"type":"state","state":"connecting"})", "\"connecting\"",
         "connect result: connecting"},
        {R"({"type":"state","state":"error"})", std::unexpected("ошибка подключения"),
         "connect failed: ошибка подключения"},
        {R"({"type":"error","message":"m"})", std::unexpected("m"), "connect failed: m"},
        // Another user's service refuses this user: said with its code.
        {R"({"type":"error","message":"access denied"})",
         std::unexpected(CommandError(ErrorCode::ServiceInUse,
                                      read_service_error(common::kAccessDenied).message)),
         "connect failed: access denied"},
        {R"({"type":"pong"})", "\"idle\"", "connect result: idle"},
        {R"({"type":"stats","rx_bytes":1,"tx_bytes":2})", "\"idle\"", "connect result: idle"},
        {std::nullopt, std::unexpected(service_unreachable_error("служба не ответила (таймаут)")),
         "connect failed (pipe): служба не ответила (таймаут)"},
    };
    for (const auto& c : cases) {
        // Replaces the reply of the round before, so the rounds can share one service.
        service_->on("connect", c.reply);
        EXPECT_EQ(call("vpn_connect", R"({"prefer":"awg"})"), c.answer) << c.line;
        EXPECT_TRUE(logged(c.line)) << c.line;
    }
}

// The tunnel is already up when the acquire is refused, so it has to be taken down again: connect
// first, then disconnect.
TEST_F(ConnectTest, AcquireBusyTearsTheNewTunnelDown) {
    cache_put_wg_active("wg", 3, "DE", kWg);
    script("POST", "/wg/session/acquire",
           {.status = 409, .body = R"({"error":"wg_busy","freeInSec":-5})"});
    EXPECT_EQ(call("vpn_connect", R"({"prefer":"wg","userServiceId":3})"),
              std::unexpected(wg_busy_error()));
    EXPECT_EQ(service_->cmds(), (Strings{"status", "connect", "disconnect"}));
    // Missing fields become null and false, and the negative `freeInSec` is passed on without
    // being cut to zero.
    EXPECT_EQ(app_->recorder.seen(),
              Strings{R"(event wg:busy {"holderLabel":null,"holderStale":false,"freeInSec":-5})"});
    const std::string text = log();
    EXPECT_LT(text.find("wg: busy — held by another device"),
              text.find("wg: tearing down tunnel (busy on another device)"));
    EXPECT_FALSE(lock_held());
}

// A 409 alone does not mean busy: the `error` in its body has to be "wg_busy". Any other refusal
// leaves the user connected, only without a lock and its heartbeat.
TEST_F(ConnectTest, OtherAcquireOutcomesLeaveTheTunnelUpWithoutALock) {
    cache_put_wg_active("wg", 3, "DE", kWg);
    const test::Reply replies[] = {
        {.status = 409, .body = R"({"error":"no_active_wg"})"},
        {.status = 500, .body = R"({"error":"boom"})"},
    };
    for (const auto& reply : replies) {
        script("POST", "/wg/session/acquire", reply);
        EXPECT_EQ(call("vpn_connect", R"({"prefer":"wg","userServiceId":3})"), "\"connected\"");
        EXPECT_FALSE(lock_held());
    }
    // Signed out: no acquire is sent.
    app_->state->session_token_slot.set(std::nullopt);
    const auto from = builtin_->request_count();
    EXPECT_EQ(call("vpn_connect", R"({"prefer":"wg","userServiceId":3})"), "\"connected\"");
    EXPECT_TRUE(sent(*builtin_, from).empty());
    EXPECT_FALSE(lock_held());
    EXPECT_TRUE(app_->tasks.jobs.empty());
}

TEST_F(ConnectTest, SettingsAreAppliedOnEveryConnectAndNeverCached) {
    cache_put_wg_active("wg", 3, "DE", kWg);
    // This fixture stores no settings of its own, so the folder for the file may be missing.
    std::filesystem::create_directories(settings_path().parent_path());
    std::ofstream(settings_path()) << R"({"kill_switch":true,"wg_mtu":1280,"wg_keepalive":25})";
    EXPECT_EQ(call("vpn_connect", R"({"prefer":"awg"})"), "\"connected\"");
    const std::string line = connect_line();
    EXPECT_NE(line.find(R"("kill_switch":true)"), std::string::npos) << line;
    // The configuration travels as a JSON string inside the request line, so its quotes carry
    // backslashes there. `kill_switch` is a member of the request itself and has none.
    EXPECT_NE(line.find(R"(\"mtu\":1280)"), std::string::npos) << line;
    EXPECT_NE(line.find(R"(\"persistent_keepalive_interval\":25)"), std::string::npos) << line;
    // The entry still has the MTU of 1408 and no keepalive. Settings changed later therefore act
    // on the backend's text and not on an edited one.
    EXPECT_EQ(cache_get_wg_active()->config, kWg);
}

// The file decides as soon as it exists. An invalid one means no rules at all, and the argument is
// not used in its place.
TEST_F(ConnectTest, TheSplitFileWinsOverTheArgumentAndAnInvalidOneEditsNothing) {
    cache_put_wg_active("wg", 3, "DE", kWg);
    std::filesystem::create_directories(split_config_path().parent_path());
    std::ofstream(split_config_path()) << R"({"mode":"exclude","domains":["file.example"]})";
    EXPECT_EQ(
        call(
            "vpn_connect",
            R"({"prefer":"awg","splitJson":"{\"mode\":\"exclude\",\"domains\":[\"arg.example\"]}"})"),
        "\"connected\"");
    EXPECT_NE(connect_line().find("file.example"), std::string::npos);
    EXPECT_EQ(connect_line().find("arg.example"), std::string::npos);

    // Opening the stream again empties the file first, so only the faulty text is left: `domains`
    // is a string where a list is needed.
    std::ofstream(split_config_path()) << R"({"mode":"exclude","domains":"not a list"})";
    EXPECT_EQ(
        call(
            "vpn_connect",
            R"({"prefer":"awg","splitJson":"{\"mode\":\"exclude\",\"domains\":[\"arg.example\"]}"})"),
        "\"connected\"");
    // Takes the last line because `connect_line` would return the one from the first connect.
    const auto lines = service_->lines();
    EXPECT_EQ(lines.back().find("arg.example"), std::string::npos) << lines.back();
}

}  // namespace
}  // namespace velka::core::testing
