#include "velka/core/tunnel/config_cache.hpp"

#include <chrono>
#include <system_error>

#include "velka/common/json.hpp"
#include "velka/platform/atomic_file.hpp"
#include "velka/platform/data_protection.hpp"
#include "velka/platform/file_lock.hpp"
#include "velka/platform/paths.hpp"

namespace velka::core {
namespace {

// Far above what a few cached configurations take; a larger file is not ours and reads as empty.
constexpr std::size_t kMaxCacheBytes = 256u * 1024u * 1024u;

std::uint64_t now_seconds() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto s = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    return s > 0 ? static_cast<std::uint64_t>(s) : 0;
}

}  // namespace

ConfigCache::ConfigCache(std::filesystem::path file,
                         std::shared_ptr<platform::DataProtector> protector)
    : file_(std::move(file)), protector_(std::move(protector)) {}

ConfigCache ConfigCache::for_user() {
    return ConfigCache(config_cache_path(), platform::make_data_protector());
}

api::CacheData ConfigCache::read() const {
    const auto sealed = platform::read_file(file_, kMaxCacheBytes);
    if (!sealed) return {};
    const auto plain = protector_->unprotect(*sealed);
    if (!plain) return {};
    auto cache = common::json::decode<api::CacheData>(*plain);
    return cache ? std::move(*cache) : api::CacheData{};
}

void ConfigCache::write(const api::CacheData& cache) const {
    std::error_code ec;
    std::filesystem::create_directories(file_.parent_path(), ec);
    auto lock = platform::FileLock::acquire(lock_path());
    if (!lock) return;
    write_locked(cache);
}

void ConfigCache::write_locked(const api::CacheData& cache) const {
    auto sealed = protector_->protect(common::json::encode(cache));
    if (!sealed) return;
    (void)platform::write_file_atomic(file_, *sealed, 0600);
}

std::filesystem::path ConfigCache::lock_path() const {
    return std::filesystem::path(file_).replace_extension(".lock");
}

template <class Change>
void ConfigCache::store(Change&& change) const {
    std::error_code ec;
    std::filesystem::create_directories(file_.parent_path(), ec);
    // Without the lock two stores would each read before the other writes, and the later write
    // would drop the earlier entry.
    auto lock = platform::FileLock::acquire(lock_path());
    if (!lock) return;
    api::CacheData cache = read();
    change(cache, now_seconds());
    write_locked(cache);
}

void ConfigCache::put_vless(std::int64_t user_service_id, std::string config) const {
    store([&](api::CacheData& cache, std::uint64_t ts) {
        cache.vless.insert_or_assign(user_service_id,
                                     api::CachedVless{.config = std::move(config), .ts = ts});
    });
}

void ConfigCache::put_wg_active(std::string proto, std::int64_t user_service_id,
                                std::string server_code, std::string config) const {
    store([&](api::CacheData& cache, std::uint64_t ts) {
        cache.wg_active = api::WgActive{.proto = std::move(proto),
                                        .user_service_id = user_service_id,
                                        .server_code = std::move(server_code),
                                        .config = std::move(config),
                                        .ts = ts};
    });
}

std::optional<api::WgActive> ConfigCache::wg_active() const {
    return read().wg_active;
}

std::optional<ConfigEditor> ConfigCache::vless_editor(
    std::int64_t user_service_id, std::optional<std::string_view> server_code) const {
    api::CacheData cache = read();
    auto entry = cache.vless.find(user_service_id);
    if (entry == cache.vless.end()) return std::nullopt;
    ConfigEditor editor(std::move(entry->second.config));
    if (server_code && !editor.point_at_server(*server_code)) return std::nullopt;
    return editor;
}

std::optional<std::string> ConfigCache::vless_config(
    std::int64_t user_service_id, std::optional<std::string_view> server_code) const {
    auto editor = vless_editor(user_service_id, server_code);
    if (!editor) return std::nullopt;
    return std::move(*editor).text();
}

std::filesystem::path config_cache_path() {
    return platform::product_dir() / "config-cache.bin";
}

api::CacheData read_config_cache() {
    return ConfigCache::for_user().read();
}

void write_config_cache(const api::CacheData& cache) {
    ConfigCache::for_user().write(cache);
}

void cache_put_vless(std::int64_t user_service_id, std::string config) {
    ConfigCache::for_user().put_vless(user_service_id, std::move(config));
}

std::optional<std::string> cached_vless_config(std::int64_t user_service_id,
                                               std::optional<std::string_view> server_code) {
    return ConfigCache::for_user().vless_config(user_service_id, server_code);
}

void cache_put_wg_active(std::string proto, std::int64_t user_service_id, std::string server_code,
                         std::string config) {
    ConfigCache::for_user().put_wg_active(std::move(proto), user_service_id, std::move(server_code),
                                          std::move(config));
}

std::optional<api::WgActive> cache_get_wg_active() {
    return ConfigCache::for_user().wg_active();
}

WgPoolMatch wg_pool_match(const std::optional<api::WgActive>& entry,
                          const std::optional<std::string>& server_code) {
    if (!entry) return WgPoolMatch::NoEntry;
    if (!server_code || *server_code == entry->server_code) return WgPoolMatch::SamePool;
    return WgPoolMatch::OtherPool;
}

}  // namespace velka::core
