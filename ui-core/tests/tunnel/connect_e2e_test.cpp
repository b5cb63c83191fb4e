// A WireGuard connect end to end, through velka-invoke as a separate process: the real service on
// a real socket with the stand-in sing-box, the HTTPS test backend on loopback.

#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "backend_app.hpp"
#include "velka/core/service_link/pipe_client.hpp"
#include "velka/platform/process.hpp"
#include "velka/test_support/processes.hpp"
#include "velka/test_support/service_harness.hpp"

namespace velka::core::testing {
namespace {

namespace fs = std::filesystem;
using service::testing::eventually;
using service::testing::ServiceHarness;
using Strings = std::vector<std::string>;

// The tag "wg" is also the `final` of the route, so all traffic without a rule goes to the
// WireGuard endpoint.
const std::string kWg =
    R"({"endpoints":[{"type":"wireguard","tag":"wg","mtu":1408,"peers":[{"public_key":"k"}]}],)"
    R"("inbounds":[{"type":"tun"}],"route":{"final":"wg"},"fake_singbox":{"mode":"run"}})";

// The code stays -1 when the program could not be run at all, which keeps that apart from its own
// exit statuses 0, 1 and 2.
struct Outcome {
    int code = -1;
    std::string out;
    std::string err;
};

class ConnectEndToEnd : public BackendAppTest {
  protected:
    void SetUp() override {
        BackendAppTest::SetUp();
        // An ASSERT inside `start` ends only that call. The wrapper passes the failure on, so
        // SetUp does not carry on without a service.
        ASSERT_NO_FATAL_FAILURE(service_.start());
        const char* build = std::getenv("VELKA_BUILD_DIR");
        ASSERT_NE(build, nullptr) << "VELKA_BUILD_DIR is set by the test runner";
        invoke_ = fs::path(build) / "ui-core" / "tools" / "velka-invoke";
        // The stream is a temporary, so the file is written and closed at the end of this
        // statement, before a client process reads it. The pin is that of the intermediate
        // certificate, while trust.pem holds the root.
        std::ofstream(home_.path / "brand.toml")
            << "brand = \"velka\"\napp_name = \"Velka VPN\"\nprimary_color = \"#0EA5B7\"\n"
            << "api_base = \"" << api::testing::origin_of(api::testing::kHostA) << kBasePath
            << "\"\n[pins]\nhost = \"" << api::testing::kHostA << "\"\nspki = [\""
            << chain_.intermediate.pin << "\"]\n";
        std::ofstream(home_.path / "trust.pem") << chain_.root.cert_pem;
        builtin_->on("GET", kBasePath + "/vpn-config", test::Reply{.body = kWg});
        // Answers with service 77 although the connects ask for 3. The id in the later release
        // therefore shows whether the client took over the one the backend named.
        builtin_->on("POST", kBasePath + "/wg/session/acquire",
                     test::Reply{.body = R"({"userServiceId":77})"});
        builtin_->on("POST", kBasePath + "/wg/session/release", test::Reply{.body = "{}"});
    }

    // Runs the client once with pairs of words, a command and its JSON arguments. `env -i` clears
    // the environment, so no setting of the developer's machine gets in. The folders stay the same
    // between calls, so a second call acts as the same client started again, with its files but
    // without its memory.
    Outcome invoke(std::vector<std::string> words) {
        const fs::path& root = home_.path;
        std::vector<std::string> argv = {
            "env", "-i", "PATH=/usr/bin:/bin", "HOME=" + root.native(),
            "LOCALAPPDATA=" + (root / "client").native(),
            "XDG_CONFIG_HOME=" + (root / "config").native(),
            "XDG_DATA_HOME=" + (root / "data").native(),
            "VELKA_SERVICE_DIR=" + (root / "service").native(),
            "VELKA_SOCKET_PATH=" + service_.socket_path().native(),
            // Where the service finds sing-box: the client's watch looks there too.
            "VELKA_SINGBOX_DIR=" + service_.singbox_dir().native(),
            "VELKA_INVOKE_BRAND_FILE=" + (root / "brand.toml").native(),
            "VELKA_INVOKE_TRUST_PEM=" + (root / "trust.pem").native(),
            "VELKA_INVOKE_CONNECT_TO=" + test::connect_to(api::testing::kHostA, builtin_->port()),
            "VELKA_INVOKE_TIMEOUTS_MS=5000,10000", invoke_.native(), "--token", "tok-1"};
        argv.insert(argv.end(), words.begin(), words.end());
        // The limit of 60 seconds covers all commands of one call, and a client that hangs fails
        // the test instead of blocking it.
        auto r = platform::system_process_runner().run_capture(argv, std::chrono::seconds(60));
        EXPECT_TRUE(r.has_value()) << r.error();
        // The failure is recorded already; returning here avoids reading a result that does not
        // exist.
        if (!r) return {};
        return {r->status.code, r->out, r->err};
    }

    // Reads the log that the client processes leave under the scratch LOCALAPPDATA folder. Without
    // a log the text is empty, so it can be added to any failure message.
    std::string client_log() const {
        std::ifstream in(home_.path / "client" / "VelkaVPN" / "logs" / "app.log");
        return {std::istreambuf_iterator<char>(in), {}};
    }

    ServiceHarness service_;
    fs::path invoke_;
};

const std::string kConnect = R"({"serverCode":"DE","prefer":"wg","userServiceId":3})";

TEST_F(ConnectEndToEnd, ConnectPollDisconnectAndRecoverFromADeadSingBox) {
    // All four commands run in one process, and each reply is a line of its own, in order.
    auto r = invoke(
        {"vpn_connect", kConnect, "vpn_status", "{}", "vpn_stats", "{}", "vpn_disconnect", "{}"});
    EXPECT_EQ(r.code, 0) << r.err << client_log();
    // The tunnel's record names what the connect asked for; no location list was asked for, so
    // the location has no name.
    const std::string record =
        "{\"state\":\"connected\",\"error\":null,\"code\":null,\"block\":false,"
        "\"service\":\"up\",\"service_error\":null,\"singbox_missing\":false,"
        "\"connection\":{\"kind\":\"wg\",\"server\":\"DE\",\"name\":\"\",\"flag\":\"\","
        "\"since\":";
    // The value of `since` changes from run to run, so the output is checked by its start and its
    // end, around that number.
    EXPECT_TRUE(r.out.starts_with("\"connected\"\n" + record)) << r.out << r.err;
    EXPECT_TRUE(r.out.ends_with("}}\n{\"rx_bytes\":0,\"tx_bytes\":0}\n\"idle\"\n")) << r.out;
    // The session is acquired after the fetch and released by the disconnect, once each.
    EXPECT_EQ(sent(*builtin_), (Strings{"GET /vpn-config?server=DE&prefer=wg&userServiceId=3&awg=1",
                                        "POST /wg/session/acquire", "POST /wg/session/release"}));
    EXPECT_EQ(builtin_->requests().back().body, R"({"userServiceId":77})");

    // A tunnel whose sing-box dies: the service reports the error, and the next connect (from
    // the cache now) lifts it first.
    r = invoke({"vpn_connect", kConnect});
    // This client exits without a disconnect, and the tunnel stays up because it belongs to the
    // service process. That is what leaves a sing-box to kill below.
    ASSERT_EQ(r.out, "\"connected\"\n") << r.err;
    // sing-box is a child of the service, not of the client, so it is looked up under the
    // service's process id.
    const auto singbox = velka::test::children_of(service_.process().pid());
    ASSERT_FALSE(singbox.empty());
    for (int pid : singbox) ::kill(pid, SIGKILL);
    PipeClientOptions pipe;
    pipe.socket_path = service_.socket_path();
    // The service notices the death in its own time. Asking again until it reports the error keeps
    // the next client from still seeing "connected".
    ASSERT_TRUE(eventually([&] {
        auto status = pipe_request_timeout({common::Request::Status{}}, pipe);
        // Gives null for a failed request as well as for a reply of another kind, so both count as
        // "not yet" and are asked again.
        const auto* state = status ? std::get_if<common::Response::State>(&status->value) : nullptr;
        return state && state->state == common::ConnState::Error;
    }));
    // The status comes first because the connect after it clears the error, and the text would be
    // gone.
    r = invoke({"vpn_status", "{}", "vpn_connect", kConnect, "vpn_disconnect", "{}"});
    EXPECT_EQ(r.code, 0) << r.err;
    // The service's text, as the user reads it.
    EXPECT_TRUE(r.out.starts_with("{\"state\":\"error\",\"error\":\"VPN-соединение разорвано"))
        << r.out;
    EXPECT_TRUE(r.out.ends_with("\n\"connected\"\n\"idle\"\n")) << r.out;
    EXPECT_NE(client_log().find("pre-connect: cleared error state (kill-switch unblock)"),
              std::string::npos);
}

// Each invoke is a client of its own: one fetches the list (as a page whose list is an hour old
// did before the client was started again), the next connects to a location of it.
TEST_F(ConnectEndToEnd, AClientStartedAgainNamesTheLocationOfItsConnect) {
    // The name arrives with the flag in front, "🇩🇪 Германия", and the connection below reports it
    // as "Германия" with the flag in its own field.
    builtin_->on(
        "GET", kBasePath + "/nodes",
        test::Reply{.body = R"({"nodes":[{"code":"DE","name":"🇩🇪 Германия","flag":"🇩🇪"}]})"});
    // The process that fetched the list has ended before the connect runs, so the name cannot come
    // from its memory.
    auto r = invoke({"get_nodes", R"({"prefer":"wg","userServiceId":3})"});
    ASSERT_EQ(r.code, 0) << r.err;
    r = invoke({"vpn_connect", kConnect, "vpn_status", "{}", "vpn_disconnect", "{}"});
    EXPECT_EQ(r.code, 0) << r.err << client_log();
    EXPECT_NE(r.out.find(R"("connection":{"kind":"wg","server":"DE","name":"Германия","flag":"🇩🇪",)"
                         R"("since":)"),
              std::string::npos)
        << r.out;
}

TEST_F(ConnectEndToEnd, EachReplyOnItsLineAndTheExitStatusOfAnyFailure) {
    // A failed command does not stop the ones after it: the second and third both fail, each
    // prints its error, and the exit status is 1.
    auto r = invoke({"vpn_status", "{}", "wg_change_pool", "{}", "no_such_command", "{}"});
    EXPECT_EQ(r.code, 1);
    const std::string expected_start =
        "{\"state\":\"idle\",\"error\":null,\"code\":null,\"block\":false,\"service\":\"up\","
        "\"service_error\":null,\"singbox_missing\":false,\"connection\":null}\nerror: invalid "
        "args";
    EXPECT_TRUE(r.out.starts_with(expected_start)) << r.out;
    EXPECT_TRUE(r.out.ends_with("error: Command no_such_command not found\n")) << r.out;
    // The last command has no argument word, so the words do not pair up. That is told apart from
    // a failed command by exit status 2.
    r = invoke({"vpn_status", "{}", "vpn_stats"});
    EXPECT_EQ(r.code, 2);
}

}  // namespace
}  // namespace velka::core::testing
