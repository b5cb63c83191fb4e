/*
 * Turns environment variables into settings for the test drivers. One entry point returns options
 * for building the application state, the other changes the speed test's shared settings in place.
 * Both treat an unset variable as "keep the default" and stop at the first bad value with an error
 * naming its variable.
 */
#include "test_overrides.hpp"

#include <charconv>
#include <chrono>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "velka/core/servers/speedtest_options.hpp"
#include "velka/platform/atomic_file.hpp"

namespace velka::core {
namespace {

// The variable must be set: callers test getenv first, because a null path could not be joined
// into the error text below.
std::expected<std::string, std::string> file_named_by(const char* variable) {
    const char* path = std::getenv(variable);
    auto text = platform::read_file(path, 1u << 20);
    if (!text) return std::unexpected(std::string(variable) + ": cannot read " + path);
    return std::move(*text);
}

// Empty parts are kept: "a,,b" gives three parts and "" gives one empty part, so the result is
// never empty and callers can check its size.
std::vector<std::string> split(std::string_view text, char separator) {
    std::vector<std::string> parts;
    for (std::size_t at = 0;;) {
        const std::size_t end = text.find(separator, at);
        // For the last part end is npos, and substr cuts the oversized length to what remains.
        // After a trailing separator at equals the text's size, which substr allows and answers
        // with an empty part.
        parts.emplace_back(text.substr(at, end - at));
        if (end == std::string_view::npos) return parts;
        at = end + 1;
    }
}

std::expected<std::chrono::milliseconds, std::string> milliseconds(const std::string& text) {
    long long value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars stops at the first character it cannot use, so "500ms" is caught by the end
    // check; "0" and negative numbers fail the last test.
    if (error != std::errc() || end != text.data() + text.size() || value <= 0)
        return std::unexpected("VELKA_INVOKE_TIMEOUTS_MS: not a positive number of milliseconds: " +
                               text);
    return std::chrono::milliseconds(value);
}

}  // namespace

std::expected<AppStateOptions, std::string> state_options_from_environment() {
    AppStateOptions options;
    if (std::getenv("VELKA_INVOKE_BRAND_FILE")) {
        auto text = file_named_by("VELKA_INVOKE_BRAND_FILE");
        if (!text) return std::unexpected(text.error());
        options.brand_toml = std::move(*text);
    }
    if (std::getenv("VELKA_INVOKE_TRUST_PEM")) {
        auto text = file_named_by("VELKA_INVOKE_TRUST_PEM");
        if (!text) return std::unexpected(text.error());
        options.api_options.trust_anchors_pem = std::move(*text);
    }
    if (const char* entries = std::getenv("VELKA_INVOKE_CONNECT_TO"))
        options.api_options.http.connect_to = split(entries, ',');
    // "2000,5000" means 2000 ms to connect and 5000 ms for a request. Both halves are parsed
    // before either is stored.
    if (const char* timeouts = std::getenv("VELKA_INVOKE_TIMEOUTS_MS")) {
        const auto both = split(timeouts, ',');
        if (both.size() != 2)
            return std::unexpected("VELKA_INVOKE_TIMEOUTS_MS: expected CONNECT,REQUEST");
        auto connect = milliseconds(both[0]);
        if (!connect) return std::unexpected(connect.error());
        auto request = milliseconds(both[1]);
        if (!request) return std::unexpected(request.error());
        options.api_options.http.connect_timeout = *connect;
        options.api_options.http.request_timeout = *request;
    }
    return options;
}

// Works on a copy of the current settings and stores it only at the end, so an error on the way
// leaves them as they were.
std::expected<void, std::string> speedtest_options_from_environment() {
    SpeedtestOptions options = speedtest_options();
    if (const char* url = std::getenv("VELKA_INVOKE_SPEEDTEST_LATENCY_URL"))
        options.latency_url = url;
    if (const char* list = std::getenv("VELKA_INVOKE_TUNNEL_PING_TARGETS")) {
        // The named targets replace the existing ones instead of joining them.
        options.tunnel_ping_targets.clear();
        for (const auto& one : split(list, ';')) {
            auto target = parse_host_port(one);
            if (!target)
                return std::unexpected("VELKA_INVOKE_TUNNEL_PING_TARGETS: not HOST:PORT: " + one);
            options.tunnel_ping_targets.push_back(*target);
        }
    }
    if (const char* list = std::getenv("VELKA_INVOKE_SPEEDTEST_FILE_URLS")) {
        const auto urls = split(list, ',');
        if (urls.size() != 2)
            return std::unexpected(std::string("VELKA_INVOKE_SPEEDTEST_FILE_URLS: not two URLs: ") +
                                   list);
        options.file_urls = {urls[0], urls[1]};
    }
    if (std::getenv("VELKA_INVOKE_SPEEDTEST_TRUST_PEM")) {
        auto text = file_named_by("VELKA_INVOKE_SPEEDTEST_TRUST_PEM");
        if (!text) return std::unexpected(text.error());
        options.trust_pem = std::move(*text);
    }
    set_speedtest_options(std::move(options));
    return {};
}

}  // namespace velka::core
