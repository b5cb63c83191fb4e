/*
 * Prepares what a pool's probe or speed measurement needs: the curl program, a local port, a fresh
 * proxy account, a web client that goes through the proxy, and a sing-box configuration for one
 * pool. The same port and account have to reach both build_pool_test_config and the client, since
 * the first sets who may use the proxy and the second logs in with it. list_pools supplies the
 * tags that build_pool_test_config later looks up, and AlivePools gathers ping results from
 * several threads.
 */
#include "velka/core/servers/speedtest_setup.hpp"

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <cstdlib>

#include "velka/api/web_client.hpp"
#include "velka/core/tunnel/config_edits.hpp"
#include "velka/platform/random_text.hpp"

namespace velka::core {
namespace {

namespace json = common::json;

// Follows links, so a link to a program counts. One execute bit for owner, group or others is
// enough; the bits are not matched against the current user.
bool executable_file(const std::filesystem::path& path) {
    using std::filesystem::perms;
    std::error_code ec;
    const auto status = std::filesystem::status(path, ec);
    return !ec && std::filesystem::is_regular_file(status) &&
           (status.permissions() & (perms::owner_exec | perms::group_exec | perms::others_exec)) !=
               perms::none;
}

json::Value object(std::initializer_list<std::pair<std::string_view, json::Value>> members) {
    json::Value::Object out;
    for (const auto& [key, value] : members) out.push_back({std::string(key), value});
    return out;
}

}  // namespace

std::optional<std::filesystem::path> curl_path(std::string_view path_variable,
                                               const std::filesystem::path& system_curl) {
    if (executable_file(system_curl)) return system_curl;
    while (!path_variable.empty()) {
        // The entry is cut off the front before it is tested, so the continue below moves on to
        // the next one. With "bin:/opt/bin", "bin" is skipped as relative and then /opt/bin/curl
        // is tried.
        const auto colon = path_variable.find(':');
        const std::filesystem::path dir(path_variable.substr(0, colon));
        path_variable =
            colon == std::string_view::npos ? std::string_view() : path_variable.substr(colon + 1);
        // A relative entry ("." or empty) would run a curl planted in the working folder.
        if (!dir.is_absolute()) continue;
        if (executable_file(dir / "curl")) return dir / "curl";
    }
    return std::nullopt;
}

std::optional<std::filesystem::path> curl_path() {
    const char* path = std::getenv("PATH");
    return curl_path(path ? path : "", "/usr/bin/curl");
}

// Binding to port 0 makes the system choose a free port. The acceptor closes on return, so another
// process can take the port before sing-box does; start_pool_proxy answers that by trying again
// with a new one.
std::optional<std::uint16_t> free_local_port() {
    using asio::ip::tcp;
    asio::io_context io;
    tcp::acceptor acceptor(io);
    std::error_code ec;
    acceptor.open(tcp::v4(), ec);
    if (!ec) acceptor.bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0), ec);
    if (ec) return std::nullopt;
    const auto endpoint = acceptor.local_endpoint(ec);
    if (ec) return std::nullopt;
    return endpoint.port();
}

ProxyAccount ProxyAccount::fresh() {
    return {platform::random_hex(8), platform::random_hex(16)};
}

// The socks5h scheme leaves host names to be resolved on the proxy's side. The result is null when
// the client cannot be created, and callers test for that.
std::shared_ptr<api::WebClient> local_proxy_client(std::uint16_t port, const ProxyAccount& account,
                                                   const std::string& trust_pem) {
    auto client = api::WebClient::create({.extra_trust_anchors_pem = trust_pem,
                                          .proxy = "socks5h://127.0.0.1:" + std::to_string(port),
                                          .proxy_username = account.username,
                                          .proxy_password = account.password});
    if (!client) return nullptr;
    return std::move(*client);
}

// Keeps the order of the configuration. Missing outbounds, or ones that are not an array, give an
// empty list, which run_speedtest reports as an error.
std::vector<std::string> list_pools(const json::Value& config) {
    std::vector<std::string> pools;
    const json::Value* outbounds = config.find("outbounds");
    const auto* list = outbounds ? outbounds->as_array() : nullptr;
    if (!list) return pools;
    std::span<const json::Value> cursor(*list);
    while (auto tag = next_proxy_outbound_tag(cursor)) pools.push_back(std::move(*tag));
    return pools;
}

// Copies the first outbound whose tag matches and leaves the other pools out. The final route
// sends traffic to that pool, while the DNS server is reached through "direct", so that outbound
// has to be present too. An unknown tag gives nullopt, which start_pool_proxy does not retry.
std::optional<std::string> build_pool_test_config(const json::Value& config, std::string_view tag,
                                                  std::uint16_t port, const ProxyAccount& account) {
    const json::Value* outbounds = config.find("outbounds");
    const auto* list = outbounds ? outbounds->as_array() : nullptr;
    if (!list) return std::nullopt;
    const json::Value* pool = nullptr;
    for (const auto& outbound : *list) {
        const json::Value* own = outbound.find("tag");
        if (own && own->as_string() && *own->as_string() == tag) {
            pool = &outbound;
            break;
        }
    }
    if (!pool) return std::nullopt;
    const json::Value document = object({
        {"dns", object({{"servers", json::Value::Array{object(
                                        {{"address", "1.1.1.1"}, {"detour", "direct"}})}}})},
        {"inbounds",
         json::Value::Array{
             object({{"listen", "127.0.0.1"},
                     {"listen_port", std::uint64_t{port}},
                     {"tag", "in"},
                     {"type", "mixed"},
                     {"users", json::Value::Array{object({{"password", account.password},
                                                          {"username", account.username}})}}})}},
        {"log", object({{"level", "error"}})},
        {"outbounds", json::Value::Array{*pool, object({{"tag", "direct"}, {"type", "direct"}})}},
        {"route", object({{"final", std::string(tag)}})},
    });
    return json::to_string(document, json::KeyOrder::Ascending);
}

// The limit is inclusive: 1.0 is "ok", while 0.99 and the 0 of a failed measurement are "broken".
SpeedtestResult speedtest_result(std::string code, std::int64_t ping_ms, double mbps) {
    return {std::move(code), ping_ms, mbps, mbps >= 1.0 ? "ok" : "broken"};
}

void AlivePools::append(PoolPing pool) {
    std::lock_guard lock(mutex_);
    pools_.push_back(std::move(pool));
}

// The copy is made under the lock, so the caller can sort and shorten it without holding up
// threads that append.
std::vector<PoolPing> AlivePools::copy() const {
    std::lock_guard lock(mutex_);
    return pools_;
}

}  // namespace velka::core
