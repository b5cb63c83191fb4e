#pragma once

// `config-cache.bin`: the last tunnel configuration the backend gave for each VLESS user service
// and for the last WireGuard connect, as compact JSON sealed by the user's data protector (and
// nothing else in the file), so that a connect can start at once or without the network.
//
// Reads never fail: a missing, foreign, damaged or undecodable file is the empty cache. Each
// store reads, changes and writes the whole file under one lock that also holds between
// processes (a lock file beside the cache), and so does every write, so overlapping stores keep
// each other's entries; the file is replaced through a temporary file (0600), so it always holds
// one whole version. Write failures are silent. Nothing here logs.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "velka/common/json.hpp"
#include "velka/core/tunnel/config_editor.hpp"

namespace velka::platform {
class DataProtector;
}

namespace velka::core {

namespace json = common::json;

// ---- the file's JSON ----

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

class ConfigCache {
  public:
    ConfigCache(std::filesystem::path file, std::shared_ptr<platform::DataProtector> protector);
    // The user's cache: `config-cache.bin` in the product folder under the user's own key.
    static ConfigCache for_user();

    CacheData read() const;
    void write(const CacheData& cache) const;

    void put_vless(std::int64_t user_service_id, std::string config) const;
    void put_wg_active(std::string proto, std::int64_t user_service_id, std::string server_code,
                       std::string config) const;
    std::optional<WgActive> wg_active() const;

    // The cached VLESS configuration of a user service: without a server code, the stored text
    // byte for byte; with one, an editor on it pointed at that server (see
    // ConfigEditor::point_at_server), or none when it cannot be.
    std::optional<ConfigEditor> vless_editor(std::int64_t user_service_id,
                                             std::optional<std::string_view> server_code) const;
    std::optional<std::string> vless_config(std::int64_t user_service_id,
                                            std::optional<std::string_view> server_code) const;

  private:
    template <class Change>
    void store(Change&& change) const;
    // The lock is held by the caller: a second holder in one process would wait for ever.
    void write_locked(const CacheData& cache) const;
    std::filesystem::path lock_path() const;

    std::filesystem::path file_;
    std::shared_ptr<platform::DataProtector> protector_;
};

// The same on the user's cache.
std::filesystem::path config_cache_path();
CacheData read_config_cache();
void write_config_cache(const CacheData& cache);
void cache_put_vless(std::int64_t user_service_id, std::string config);
std::optional<std::string> cached_vless_config(std::int64_t user_service_id,
                                               std::optional<std::string_view> server_code);
void cache_put_wg_active(std::string proto, std::int64_t user_service_id, std::string server_code,
                         std::string config);
std::optional<WgActive> cache_get_wg_active();

enum class WgPoolMatch : std::uint8_t { NoEntry, SamePool, OtherPool };

// Same pool when no code is asked for or it equals the entry's code byte for byte.
WgPoolMatch wg_pool_match(const std::optional<WgActive>& entry,
                          const std::optional<std::string>& server_code);

}  // namespace velka::core

namespace velka::common::json {

template <>
struct Codec<core::VlessCache> {
    static Status read(Reader& r, core::VlessCache& out);
    static void write(Writer& w, const core::VlessCache& v);
};

}  // namespace velka::common::json
