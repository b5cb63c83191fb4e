/*
 * Stores fetched tunnel configurations on disk so that a connect can reuse them without asking the
 * backend. A read goes from the file through the protector to the JSON decoder, and a failure at
 * any of these gives an empty cache. Changes go the other way under a file lock: store reads the
 * whole cache, alters one part, stamps it with the time and writes everything back. The free
 * functions build a ConfigCache for each call, so the file is the only state they share. The codec
 * at the end turns the map's integer ids into JSON keys and back.
 */
#include "velka/core/tunnel/config_cache.hpp"

#include <chrono>
#include <limits>
#include <string>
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
    // A clock set before 1970 gives a negative count, which as an unsigned number would look like
    // a time in the far future, so it becomes 0.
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

// The caller cannot tell an empty cache from one that could not be read, unprotected or decoded.
// In store this means that an unreadable file is replaced by one holding just the new entry. It
// takes no lock itself, so store can call it while holding one.
CacheData ConfigCache::read() const {
    const auto sealed = platform::read_file(file_, kMaxCacheBytes);
    if (!sealed) return {};
    const auto plain = protector_->unprotect(*sealed);
    if (!plain) return {};
    auto cache = common::json::decode<CacheData>(*plain);
    return cache ? std::move(*cache) : CacheData{};
}

void ConfigCache::write(const CacheData& cache) const {
    std::error_code ec;
    std::filesystem::create_directories(file_.parent_path(), ec);
    auto lock = platform::FileLock::acquire(lock_path());
    if (!lock) return;
    write_locked(cache);
}

// The caller must hold the lock, since this replaces the whole file. When protect fails nothing is
// written and the old file stays.
void ConfigCache::write_locked(const CacheData& cache) const {
    auto sealed = protector_->protect(common::json::encode(cache));
    if (!sealed) return;
    (void)platform::write_file_atomic(file_, *sealed, 0600);
}

// config-cache.bin is guarded by config-cache.lock in the same directory.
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
    CacheData cache = read();
    change(cache, now_seconds());
    write_locked(cache);
}

void ConfigCache::put_vless(std::int64_t user_service_id, std::string config) const {
    // store runs the change at most once, so the captured string can be moved out. If the lock is
    // not obtained the change does not run and the configuration is not cached.
    store([&](CacheData& cache, std::uint64_t ts) {
        cache.vless.insert_or_assign(user_service_id,
                                     CachedVless{.config = std::move(config), .ts = ts});
    });
}

void ConfigCache::put_wg_active(std::string proto, std::int64_t user_service_id,
                                std::string server_code, std::string config) const {
    store([&](CacheData& cache, std::uint64_t ts) {
        cache.wg_active = WgActive{.proto = std::move(proto),
                                   .user_service_id = user_service_id,
                                   .server_code = std::move(server_code),
                                   .config = std::move(config),
                                   .ts = ts};
    });
}

std::optional<WgActive> ConfigCache::wg_active() const {
    return read().wg_active;
}

// A cached configuration can carry several servers as outbounds, so another server is reached by
// repointing it rather than by a new fetch. A server it does not list counts as a miss, which
// vless_config passes on as nullopt. The edit touches the copy from read(), not the stored entry.
std::optional<ConfigEditor> ConfigCache::vless_editor(
    std::int64_t user_service_id, std::optional<std::string_view> server_code) const {
    CacheData cache = read();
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

CacheData read_config_cache() {
    return ConfigCache::for_user().read();
}

void write_config_cache(const CacheData& cache) {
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

std::optional<WgActive> cache_get_wg_active() {
    return ConfigCache::for_user().wg_active();
}

// A request that names no server accepts whatever is cached. With an entry for "de", no code or
// "de" gives SamePool and "nl" gives OtherPool.
WgPoolMatch wg_pool_match(const std::optional<WgActive>& entry,
                          const std::optional<std::string>& server_code) {
    if (!entry) return WgPoolMatch::NoEntry;
    if (!server_code || *server_code == entry->server_code) return WgPoolMatch::SamePool;
    return WgPoolMatch::OtherPool;
}

}  // namespace velka::core

namespace velka::common::json {

namespace {

// The rule text of a reader error, without its " at line L column C".
std::string_view rule_text(const Error& e) {
    std::string_view m = e.message;
    const std::size_t at = m.rfind(" at line ");
    return at == std::string_view::npos ? m : m.substr(0, at);
}

}  // namespace

// The first bad key or entry fails the whole map; out may then hold the entries read before it.
Status Codec<core::VlessCache>::read(Reader& r, core::VlessCache& out) {
    if (auto st = r.begin_object({"a map"}); !st) return st;
    out.clear();
    std::string_view key;
    for (;;) {
        auto more = r.next_key(key);
        if (!more) return std::unexpected(std::move(more.error()));
        if (!*more) break;
        // The empty check comes first because key[0] here and key.back() below need at least one
        // character.
        if (key.empty() || !(key[0] == '-' || (key[0] >= '0' && key[0] <= '9'))) {
            return std::unexpected(
                r.error_here("invalid value: expected key to be a number in quotes"));
        }
        // The key's text is read by the i64 rules of any integer value; what follows the number
        // inside the quotes (a blank, a letter, a fraction) means the quote was expected there.
        Reader number(key);
        std::int64_t id = 0;
        if (auto st = number.read_i64(id, std::numeric_limits<std::int64_t>::min(),
                                      std::numeric_limits<std::int64_t>::max(), {"i64"});
            !st) {
            // number counts its position from the start of the key, so that position is cut off
            // and r supplies the one in the document.
            return std::unexpected(r.error_here(rule_text(st.error())));
        }
        const char last = key.back();
        const bool blank_after = last == ' ' || last == '\t' || last == '\n' || last == '\r';
        if (blank_after || !number.finish()) return std::unexpected(r.error_here("expected `\"`"));
        if (auto st = r.read_colon(); !st) return st;
        core::CachedVless entry;
        if (auto st = Codec<core::CachedVless>::read(r, entry); !st) return st;
        // When two keys give the same id, the later entry wins.
        out.insert_or_assign(id, std::move(entry));
    }
    return r.end_object();
}

void Codec<core::VlessCache>::write(Writer& w, const core::VlessCache& v) {
    w.begin_object();
    for (const auto& [id, entry] : v) {
        w.key(std::to_string(id));
        Codec<core::CachedVless>::write(w, entry);
    }
    w.end_object();
}

}  // namespace velka::common::json
