// One pool's download measurement through the stand-in sing-box against curl downloading the
// same range from the same loopback HTTPS file server directly, both unthrottled, four at once,
// measured in the same run. Prints both rates and their ratio. Target: at least 0.5, so that a
// test's measurement is limited by its line and not by the stand-in. Exit code 1 when it is
// missed, 2 when the run fails.
#include <fmt/format.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "velka/core/servers/pool_speed.hpp"
#include "velka/platform/process.hpp"
#include "velka/test_backend/backend.hpp"
#include "velka/test_backend/pki.hpp"
#include "velka/test_support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

constexpr int kRounds = 3;
const std::string kHost = "files.velka.test";

[[noreturn]] void fail(const std::string& what) {
    fmt::print(stderr, "proxy_download_bench: {}\n", what);
    std::exit(2);
}

}  // namespace

int main() {
    using namespace velka;
    const auto chain = test::make_chain({kHost});
    test::TestBackend files(chain.leaf, {chain.intermediate});
    files.on("GET", "/__down", test::Reply{.status = 200, .content_type = "text/plain"});
    files.on("GET", "/files/100Mb.dat",
             test::Reply{.content_type = "application/octet-stream", .sized_body = 100'000'000});
    test::TempDir dir;
    const fs::path folder = dir.path / "run";
    fs::create_directory(folder);
    fs::permissions(folder, fs::perms::owner_all);
    const auto bundle = dir.path / "root.pem";
    std::ofstream(bundle) << chain.root.cert_pem;
    ::setenv("CURL_CA_BUNDLE", bundle.c_str(), 1);

    const std::string port = std::to_string(files.port());
    const std::string url = "https://" + kHost + ":" + port + "/files/100Mb.dat";
    core::PoolSpeedEnv env;
    env.probe = {.processes = &platform::system_process_runner(),
                 .config_folder = folder,
                 .latency_url = "https://" + kHost + ":" + port + "/__down?bytes=0",
                 .trust_pem = chain.root.cert_pem,
                 .pause = [](auto d) { std::this_thread::sleep_for(d); }};
    env.file_urls = {url, url};
    const auto config = common::json::parse_value(
        R"({"outbounds":[{"type":"vless","tag":"de","fake_pool":{"hosts":{")" + kHost +
        R"(":"127.0.0.1"}}}]})");
    if (!config) fail("configuration");

    // Four direct downloads of the same range at once: their summed rate in Mbit/s.
    const auto direct = [&] {
        std::vector<std::future<double>> runs;
        for (int i = 0; i < core::kDownloadsPerFile; ++i) {
            runs.push_back(std::async(std::launch::async, [&] {
                const auto r = platform::system_process_runner().run_capture(
                    {"/usr/bin/curl", "--resolve", kHost + ":" + port + ":127.0.0.1", "-s", "-o",
                     "/dev/null", "-w", "%{speed_download}", "-r", "0-9999999", "--max-time", "4",
                     url},
                    core::kCurlDeadline);
                return r ? core::parse_curl_rate(r->out) : 0.0;
            }));
        }
        double sum = 0;
        for (auto& run : runs) sum += run.get();
        return sum * 8 / 1'000'000;
    };

    double proxied = 0;
    double plain = 0;
    for (int round = 0; round < kRounds; ++round) {
        const double through =
            core::measure_pool_speed(env, VELKA_FAKE_SINGBOX_BIN, "/usr/bin/curl", *config, "de");
        const double straight = direct();
        if (through <= 0 || straight <= 0) fail("a download failed");
        proxied += through;
        plain += straight;
    }
    proxied /= kRounds;
    plain /= kRounds;
    const double ratio = proxied / plain;
    fmt::print("proxy_download_bench: four 10 MB downloads at once, mean of {} rounds\n", kRounds);
    fmt::print("  through the stand-in: {:.0f} Mbit/s; direct: {:.0f} Mbit/s\n", proxied, plain);
    fmt::print("  ratio {:.2f} (target >= 0.5)\n", ratio);
    if (ratio < 0.5) {
        fmt::print("proxy_download_bench: TARGET MISSED\n");
        return 1;
    }
    return 0;
}
