#pragma once

// The cached tunnel configurations (the JSON inside `config-cache.bin`), the block-list source
// switches and per-list status files, and the traffic answer of `vpn_stats`.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "velka/common/json.hpp"

namespace velka::api {

namespace json = common::json;

struct CachedVless {
    std::string config;
    std::uint64_t ts = 0;

    bool operator==(const CachedVless&) const = default;
    static constexpr std::string_view json_name = "CachedVless";
    static constexpr auto json_fields = std::make_tuple(json::field("config", &CachedVless::config),
                                                        json::field("ts", &CachedVless::ts));
};

struct WgActive {
    std::string proto;
    std::int64_t user_service_id = 0;
    std::string server_code;
    std::string config;
    std::uint64_t ts = 0;

    bool operator==(const WgActive&) const = default;
    static constexpr std::string_view json_name = "WgActive";
    static constexpr auto json_fields =
        std::make_tuple(json::field("proto", &WgActive::proto),
                        json::field("user_service_id", &WgActive::user_service_id),
                        json::field("server_code", &WgActive::server_code),
                        json::field("config", &WgActive::config), json::field("ts", &WgActive::ts));
};

// Cached VLESS configurations keyed by user service id; on the wire an object whose keys are the
// ids in decimal inside quotes, a repeated id replacing the earlier entry.
using VlessCache = std::map<std::int64_t, CachedVless>;

struct CacheData {
    VlessCache vless{};
    std::optional<WgActive> wg_active;

    bool operator==(const CacheData&) const = default;
    static constexpr std::string_view json_name = "CacheData";
    static constexpr auto json_fields = std::make_tuple(
        json::field("vless", &CacheData::vless), json::field("wg_active", &CacheData::wg_active));
};

// `blocklist-sources.json`: which public block lists are enabled (camelCase keys).
struct BlocklistSources {
    bool itdog = true;
    bool antifilter_ip = true;
    bool antifilter_community = false;

    bool operator==(const BlocklistSources&) const = default;
    static constexpr std::string_view json_name = "BlocklistSources";
    static constexpr auto json_fields = std::make_tuple(
        json::field("itdog", &BlocklistSources::itdog, json::defaulted),
        json::field("antifilterIp", &BlocklistSources::antifilter_ip, json::defaulted),
        json::field("antifilterCommunity", &BlocklistSources::antifilter_community,
                    json::defaulted));
};

// `blocklist-<id>-meta.json`: the status of one downloaded list.
struct SourceMeta {
    std::int64_t updated_ms = 0;
    std::uint64_t ip_count = 0;
    std::uint64_t domain_count = 0;

    bool operator==(const SourceMeta&) const = default;
    static constexpr std::string_view json_name = "SourceMeta";
    static constexpr auto json_fields =
        std::make_tuple(json::field("updated_ms", &SourceMeta::updated_ms),
                        json::field("ip_count", &SourceMeta::ip_count, json::defaulted),
                        json::field("domain_count", &SourceMeta::domain_count, json::defaulted));
};

// The answer of `vpn_stats`.
struct TrafficReply {
    std::uint64_t rx_bytes = 0;
    std::uint64_t tx_bytes = 0;

    static constexpr std::string_view json_name = "TrafficReply";
    static constexpr auto json_fields =
        std::make_tuple(json::field("rx_bytes", &TrafficReply::rx_bytes),
                        json::field("tx_bytes", &TrafficReply::tx_bytes));
};

}  // namespace velka::api

namespace velka::common::json {

template <>
struct Codec<api::VlessCache> {
    static Status read(Reader& r, api::VlessCache& out);
    static void write(Writer& w, const api::VlessCache& v);
};

}  // namespace velka::common::json
