/*
 * Measures the download speed of one pool in megabits per second by running curl through that
 * pool's own sing-box proxy. measure_pool_speed starts the proxy, warms it up and later stops it;
 * in between, parallel_download_rate walks the file list, file_rate runs several curl processes on
 * one file at a time, and parse_curl_rate turns what curl printed into bytes per second. Failures
 * on the way count as 0 instead of being reported, so a result of 0 can mean no proxy, no curl or
 * no file that came fast enough.
 */
#include "velka/core/servers/pool_speed.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <future>

#include "velka/api/web_client.hpp"
#include "velka/common/white_space.hpp"
#include "velka/platform/process.hpp"

namespace velka::core {
namespace {

// A pool's proxy would otherwise be bypassed for hosts these list.
constexpr std::array<std::string_view, 2> kProxyBypassVariables = {"NO_PROXY", "no_proxy"};

// Stricter than from_chars, which also takes "inf", "nan" and a minus sign: "12.5" passes, while
// "-1", "1e5", "." and empty text are refused.
bool plain_decimal(std::string_view text) {
    bool digit = false;
    bool point = false;
    for (const char c : text) {
        if (c >= '0' && c <= '9') {
            digit = true;
        } else if (c == '.' && !point) {
            point = true;
        } else {
            return false;
        }
    }
    return digit;
}

// The sum of one file's four downloads in bytes per second; a download that failed abnormally
// adds nothing.
double file_rate(const PoolSpeedEnv& env, const std::filesystem::path& curl, std::uint16_t port,
                 const ProxyAccount& account, const std::string& url) {
    std::vector<std::future<double>> downloads;
    for (int i = 0; i < kDownloadsPerFile; ++i) {
        try {
            // The lambda refers to env and account in the caller's frame, which holds because the
            // loop below waits for the futures before file_rate returns. The downloads are started
            // before the first wait, so they run side by side.
            downloads.push_back(std::async(std::launch::async, [&env, &account, curl, port, url] {
                return curl_download_speed(*env.probe.processes, curl, port, account, url,
                                           kDownloadBytes, env.curl_deadline);
            }));
        } catch (const std::system_error&) {  // no thread to be had: that download adds nothing
        }
    }
    double sum = 0;
    for (auto& download : downloads) {
        try {
            sum += download.get();
        } catch (const std::exception&) {
        }
    }
    return sum;
}

}  // namespace

std::vector<std::string> curl_download_arguments(NullDevice null_device, std::uint16_t port,
                                                 std::string_view url, std::uint64_t bytes) {
    // "-K -" makes curl read further options from standard input, where curl_download_speed puts
    // the account, so the password stays off the command line. The byte range is inclusive: 1000
    // bytes give "0-999", and 0 gives "0-0" because 0 - 1 would wrap around in an unsigned number.
    return {"-K",
            "-",
            "--socks5-hostname",
            "127.0.0.1:" + std::to_string(port),
            "-s",
            "-o",
            null_device == NullDevice::Windows ? "NUL" : "/dev/null",
            "-w",
            "%{speed_download}",
            "-r",
            "0-" + std::to_string(bytes == 0 ? 0 : bytes - 1),
            "--max-time",
            "4",
            std::string(url)};
}

std::string curl_proxy_account(const ProxyAccount& account) {
    // Both parts are hex: nothing to escape inside the quotes.
    return fmt::format("proxy-user = \"{}:{}\"\n", account.username, account.password);
}

double parse_curl_rate(std::string_view output) {
    const std::string_view text = common::trim_white_space(output);
    if (!plain_decimal(text)) return 0;
    double value = 0;
    const auto [end, error] =
        std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::fixed);
    // The whole text has to be consumed: "1250000.5" gives that number, and a value too large for
    // a double gives 0.
    if (error != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) return 0;
    return value;
}

double curl_download_speed(platform::ProcessRunner& processes, const std::filesystem::path& curl,
                           std::uint16_t port, const ProxyAccount& account, const std::string& url,
                           std::uint64_t bytes, std::chrono::milliseconds deadline) {
    platform::SpawnOptions options;
    options.argv = curl_download_arguments(NullDevice::Posix, port, url, bytes);
    options.argv.insert(options.argv.begin(), curl.string());
    options.stdin_text = curl_proxy_account(account);
    options.unset_env.assign(kProxyBypassVariables.begin(), kProxyBypassVariables.end());
    options.die_with_parent = true;
    // curl's exit status is not looked at: one cut off by its own limit still prints its rate.
    const auto result = processes.run_capture(options, deadline);
    return result ? parse_curl_rate(result->out) : 0;
}

double parallel_download_rate(const PoolSpeedEnv& env, const std::filesystem::path& curl,
                              std::uint16_t port, const ProxyAccount& account) {
    for (const auto& url : env.file_urls) {
        const double sum = file_rate(env, curl, port, account, url);
        // The first file above the threshold ends the search and later ones are not tried. Bytes
        // per second become megabits here: a sum of 2,500,000 would give 20.
        if (sum > kAcceptedBytesPerSecond) return sum * 8 / 1'000'000;
    }
    return 0;
}

double measure_pool_speed(const PoolSpeedEnv& env, const std::filesystem::path& singbox,
                          const std::filesystem::path& curl, const common::json::Value& config,
                          std::string_view code) {
    auto proxy = start_pool_proxy(env.probe, singbox, config, code);
    if (!proxy) return 0;
    if (auto client = local_proxy_client(proxy->port, proxy->account, env.probe.trust_pem)) {
        // Opens the pool's way out before the timed downloads; the answer does not matter.
        (void)client->get({.url = env.probe.latency_url, .connect_timeout = env.warm_up_limit},
                          env.warm_up_limit);
    }
    const double mbps = parallel_download_rate(env, curl, proxy->port, proxy->account);
    // The downloads go through this proxy, so it is stopped only after they have ended. If
    // something throws earlier, the destructor of PoolProxy stops it.
    stop_pool_proxy(*proxy);
    return mbps;
}

}  // namespace velka::core
