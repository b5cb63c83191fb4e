#pragma once

// What every speed-test step shares: where curl is (sing-box: singbox_lookup.hpp), a free loopback
// port, the HTTP client through a pool's local proxy, the one-pool sing-box configuration, the
// pools of a configuration, the event payloads and the run's list of pools that answered.
//
// Contract: only absolute program paths are ever answered, so no program is run from whatever the
// working folder or a relative PATH entry holds. Nothing here logs or keeps state.
// Failure policy: every failure is told by the result (an error text, none, an empty list).

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velka/common/json.hpp"
#include "velka/core/service_link/singbox_lookup.hpp"

namespace velka::api {
class WebClient;
}

namespace velka::core {

// curl by absolute path: `system_curl` when executable, else the first absolute entry of `path`
// (PATH's form) holding an executable curl; none when there is none.
std::optional<std::filesystem::path> curl_path(std::string_view path_variable,
                                               const std::filesystem::path& system_curl);
// The same for this process's PATH and /usr/bin/curl.
std::optional<std::filesystem::path> curl_path();

// A port of 127.0.0.1 that was free a moment ago; none when none could be bound.
std::optional<std::uint16_t> free_local_port();

// The one-use account of a pool's local proxy. Every user of the machine can reach 127.0.0.1, so
// the proxy serves only who knows this account, and the user's pool carries nobody else's
// traffic.
struct ProxyAccount {
    std::string username;
    std::string password;

    // 64 random bits of name and 128 of password.
    static ProxyAccount fresh();
};

// An HTTPS client whose every request goes through the SOCKS5 proxy on 127.0.0.1:`port` as
// `account`, host names resolved by the proxy; Web PKI only, plus `trust_pem` (tests add their
// root). No time-out, user agent, redirect or bearer is set here: callers set their limits per
// request.
std::shared_ptr<api::WebClient> local_proxy_client(std::uint16_t port, const ProxyAccount& account,
                                                   const std::string& trust_pem = {});

// The pools of a configuration: the tags of its proxy outbounds, in order, duplicates kept.
std::vector<std::string> list_pools(const common::json::Value& config);

// The one-pool configuration: a "mixed" inbound on 127.0.0.1:`port` that serves `account` only,
// the first outbound tagged `tag` (copied unchanged) and a direct outbound; one compact line with
// every object's keys in ascending order. None when no outbound carries that tag.
std::optional<std::string> build_pool_test_config(const common::json::Value& config,
                                                  std::string_view tag, std::uint16_t port,
                                                  const ProxyAccount& account);

// The payload of "speedtest:ping".
struct SpeedtestPing {
    std::string code;
    std::int64_t ping_ms = -1;
    bool alive = false;

    static constexpr std::string_view json_name = "SpeedtestPing";
    static constexpr auto json_fields =
        std::make_tuple(common::json::field("code", &SpeedtestPing::code),
                        common::json::field("ping_ms", &SpeedtestPing::ping_ms),
                        common::json::field("alive", &SpeedtestPing::alive));
};

// The payload of "speedtest:result"; build it with `speedtest_result`.
struct SpeedtestResult {
    std::string code;
    std::int64_t ping_ms = -1;
    double mbps = 0;
    std::string status;

    static constexpr std::string_view json_name = "SpeedtestResult";
    static constexpr auto json_fields =
        std::make_tuple(common::json::field("code", &SpeedtestResult::code),
                        common::json::field("ping_ms", &SpeedtestResult::ping_ms),
                        common::json::field("mbps", &SpeedtestResult::mbps),
                        common::json::field("status", &SpeedtestResult::status));
};

// "ok" from 1 Mbit/s on, else (a value that is not a number included) "broken".
SpeedtestResult speedtest_result(std::string code, std::int64_t ping_ms, double mbps);

// One pool that answered the ping phase.
struct PoolPing {
    std::string code;
    std::int64_t ping_ms = 0;
    bool operator==(const PoolPing&) const = default;
};

// The run's pools that answered, in the order their probes finished; shared with its probes.
class AlivePools {
  public:
    void append(PoolPing pool);
    std::vector<PoolPing> copy() const;

  private:
    mutable std::mutex mutex_;
    std::vector<PoolPing> pools_;
};

}  // namespace velka::core
