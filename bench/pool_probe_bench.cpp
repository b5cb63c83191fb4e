// One pool probe with the stand-in sing-box and a loopback HTTPS latency endpoint, split into
// start (until the port accepts, the 200 ms settling pause included), two requests and stop, and
// measured in the same run against its references: the stand-in's own start (spawned and polled
// every millisecond until its port accepts) and two bare requests through the same proxy with a
// client made beforehand. Prints each figure and what the probe adds beyond the references.
// Target: at most 300 ms added. Exit code 1 when it is missed, 2 when the run fails.
#include <fmt/format.h>
#include <stdlib.h>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "measure.hpp"
#include "velka/api/web_client.hpp"
#include "velka/common/json_value.hpp"
#include "velka/core/servers/pool_probe.hpp"
#include "velka/platform/process.hpp"
#include "velka/test_backend/backend.hpp"
#include "velka/test_backend/pki.hpp"
#include "velka/test_support/temp_dir.hpp"

namespace {

using velka::bench::Clock;
using velka::bench::ms_since;
namespace fs = std::filesystem;

constexpr int kRounds = 5;
const std::string kHost = "speed.velka.test";

bool accepts(std::uint16_t port) {
    asio::io_context io;
    asio::ip::tcp::socket s(io);
    std::error_code ec;
    s.connect({asio::ip::address_v4::loopback(), port}, ec);
    return !ec;
}

[[noreturn]] void fail(const std::string& what) {
    fmt::print(stderr, "pool_probe_bench: {}\n", what);
    std::exit(2);
}

}  // namespace

int main() {
    using namespace velka;
    const auto chain = test::make_chain({kHost});
    test::TestBackend backend(chain.leaf, {chain.intermediate});
    backend.on("GET", "/__down", test::Reply{.status = 200, .content_type = "text/plain"});
    test::TempDir dir;
    const fs::path folder = dir.path / "run";
    fs::create_directory(folder);
    fs::permissions(folder, fs::perms::owner_all);
    const std::string url =
        "https://" + kHost + ":" + std::to_string(backend.port()) + "/__down?bytes=0";
    const auto config = common::json::parse_value(
        R"({"outbounds":[{"type":"vless","tag":"de","fake_pool":{"hosts":{")" + kHost +
        R"(":"127.0.0.1"}}}]})");
    if (!config) fail("configuration");

    core::PoolProbeEnv env{.processes = &platform::system_process_runner(),
                           .config_folder = folder,
                           .latency_url = url,
                           .trust_pem = chain.root.cert_pem,
                           .pause = [](auto d) { std::this_thread::sleep_for(d); }};

    double start_ms = 0, client_ms = 0, requests_ms = 0, stop_ms = 0, own_start_ms = 0, bare_ms = 0;
    // Round 0 warms up (libcurl, the verifier of the test root) and is not counted.
    for (int round = 0; round <= kRounds; ++round) {
        if (round == 1) start_ms = client_ms = requests_ms = stop_ms = own_start_ms = bare_ms = 0;
        // The probe, in its steps.
        auto t = Clock::now();
        auto proxy = core::start_pool_proxy(env, VELKA_FAKE_SINGBOX_BIN, *config, "de");
        if (!proxy) fail("the proxy did not start");
        start_ms += ms_since(t);
        t = Clock::now();
        {
            auto client = core::local_proxy_client(proxy->port, proxy->account, env.trust_pem);
            client_ms += ms_since(t);
            if (!client || !core::probe_pool_latency(*client, url, env.try_limit))
                fail("no latency through the proxy");
        }
        requests_ms += ms_since(t);
        t = Clock::now();
        core::stop_pool_proxy(*proxy);
        stop_ms += ms_since(t);

        // The references: the stand-in's own start, and two bare requests through its proxy.
        const auto port = core::free_local_port();
        const auto account = core::ProxyAccount::fresh();
        const auto text = core::build_pool_test_config(*config, "de", *port, account);
        const fs::path file = folder / "reference.json";
        std::ofstream(file) << *text;
        t = Clock::now();
        platform::SpawnOptions spawn;
        spawn.argv = {VELKA_FAKE_SINGBOX_BIN, "run", "-c", file.string()};
        spawn.own_process_group = true;
        spawn.pipe_stdout = false;
        spawn.pipe_stderr = false;
        auto child = platform::system_process_runner().spawn(spawn);
        if (!child) fail("spawn: " + child.error());
        while (!accepts(*port)) {
            if (ms_since(t) > 5000) fail("the stand-in never listened");
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        own_start_ms += ms_since(t);
        auto bare = api::WebClient::create({.extra_trust_anchors_pem = env.trust_pem,
                                            .proxy = "socks5h://127.0.0.1:" + std::to_string(*port),
                                            .proxy_username = account.username,
                                            .proxy_password = account.password});
        if (!bare) fail("client");
        t = Clock::now();
        for (int i = 0; i < 2; ++i)
            if (!(*bare)->get({.url = url}, std::chrono::seconds(2))) fail("bare request");
        bare_ms += ms_since(t);
        (void)(*child)->terminate(std::chrono::milliseconds(500));
        fs::remove(file);
    }
    const auto avg = [](double sum) { return sum / kRounds; };
    const double total = avg(start_ms + requests_ms + stop_ms);
    const double added = total - avg(own_start_ms) - avg(bare_ms);
    fmt::print("pool_probe_bench: mean of {} probes\n", kRounds);
    fmt::print(
        "  start (port wait and 200 ms pause): {:.1f} ms; the stand-in's own start {:.1f} ms\n",
        avg(start_ms), avg(own_start_ms));
    fmt::print(
        "  two requests: {:.1f} ms, of which making the client {:.1f} ms; two bare requests "
        "{:.1f} ms\n",
        avg(requests_ms), avg(client_ms), avg(bare_ms));
    fmt::print("  stop: {:.1f} ms; whole probe {:.1f} ms\n", avg(stop_ms), total);
    fmt::print("  added by the probe: {:.1f} ms (target <= 300); ratio whole / references {:.2f}\n",
               added, total / (avg(own_start_ms) + avg(bare_ms)));
    if (added > 300) {
        fmt::print("pool_probe_bench: TARGET MISSED\n");
        return 1;
    }
    return 0;
}
