/*
 * Keeps the set of backend origins and the order to try them in. The constructor fills the state
 * from the cache file, candidates reads it, and mark_good and apply_signed_endpoints change it and
 * then call save_store_file. The endpoint list and the last good origin have a lock each; where
 * both are held, the endpoint lock is taken first. A setter must let go of its lock before saving,
 * because the save locks both again.
 */
#include "velka/api/resolver.hpp"

#include <algorithm>
#include <cmath>
#include <mutex>

#include "compiled_keys.hpp"
#include "endpoint_list_token.hpp"
#include "velka/common/json.hpp"
#include "velka/platform/atomic_file.hpp"

namespace velka::api {

namespace json = common::json;

namespace {

// The content of `backend_resolver.json`.
struct StoreFile {
    std::vector<std::string> cached;
    std::optional<std::string> last_good;

    static constexpr std::string_view json_name = "StoreFile";
    static constexpr auto json_fields =
        std::make_tuple(json::field("cached", &StoreFile::cached, json::defaulted),
                        json::field("last_good", &StoreFile::last_good, json::defaulted));
};

// The resolver file is a few hundred bytes; anything much larger is not ours.
constexpr std::size_t kMaxStoreFile = 64 * 1024;

std::string_view trim_slashes(std::string_view text) {
    while (text.ends_with('/')) text.remove_suffix(1);
    return text;
}

bool is_host_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '-';
}

// Letters, digits, dots and hyphens are all that pass, so a port, a path or user info cannot come
// along in a host: "api:8443" fails at the colon.
bool is_plain_host(std::string_view host) {
    return !host.empty() && std::ranges::all_of(host, is_host_char);
}

void push_unique(std::vector<std::string>& list, std::string_view origin) {
    if (std::ranges::find(list, origin) == list.end()) list.emplace_back(origin);
}

}  // namespace

std::optional<std::string> normalize_endpoint(std::string_view text) {
    constexpr std::string_view kScheme = "https://";
    text = trim_slashes(text);
    if (!text.starts_with(kScheme)) return std::nullopt;
    if (!is_plain_host(text.substr(kScheme.size()))) return std::nullopt;
    return std::string(text);
}

Resolver::Resolver(std::string_view builtin, std::optional<std::filesystem::path> cache_path,
                   std::string list_key_pem)
    : builtin_(trim_slashes(builtin)),
      cache_path_(std::move(cache_path)),
      list_key_pem_(list_key_pem.empty() ? std::string(detail::compiled_endpoint_list_key_pem())
                                         : std::move(list_key_pem)) {
    if (!cache_path_) return;
    auto text = platform::read_file(*cache_path_, kMaxStoreFile);
    if (!text) return;
    auto store = json::decode<StoreFile>(*text);
    if (!store) return;
    for (const auto& entry : store->cached) {
        if (endpoints_.size() == kMaxEndpoints) break;
        if (auto origin = normalize_endpoint(entry)) push_unique(endpoints_, *origin);
    }
    // The stored origin counts only while it is the built-in one or in the list just loaded, so
    // this check has to follow the loop.
    if (store->last_good) {
        auto origin = normalize_endpoint(*store->last_good);
        if (origin &&
            (*origin == builtin_ || std::ranges::find(endpoints_, *origin) != endpoints_.end())) {
            last_good_ = std::move(origin);
        }
    }
}

// Last good comes first, then the built-in origin, then the list, with repeats dropped. With last
// good B, built-in A and list B, C the result is B, A, C.
std::vector<std::string> Resolver::candidates() const {
    std::vector<std::string> list;
    {
        std::shared_lock lock(last_good_mutex_);
        if (last_good_) list.push_back(*last_good_);
    }
    push_unique(list, builtin_);
    {
        std::shared_lock lock(endpoints_mutex_);
        for (const auto& origin : endpoints_) push_unique(list, origin);
    }
    return list;
}

std::string Resolver::current_base() const {
    std::shared_lock lock(last_good_mutex_);
    return last_good_.value_or(builtin_);
}

std::vector<std::string> Resolver::endpoints() const {
    std::shared_lock lock(endpoints_mutex_);
    return endpoints_;
}

std::optional<std::string> Resolver::last_good() const {
    std::shared_lock lock(last_good_mutex_);
    return last_good_;
}

void Resolver::mark_good(std::string_view origin) {
    origin = trim_slashes(origin);
    {
        std::unique_lock lock(last_good_mutex_);
        if (last_good_ == origin) return;
        last_good_ = std::string(origin);
    }
    save_store_file();
}

// Replaces the whole list, but only once verify_endpoint_list accepts the token; a refused one
// leaves memory and file as they were.
bool Resolver::apply_signed_endpoints(std::string_view token) {
    auto list = verify_endpoint_list(token, list_key_pem_);
    if (!list) return false;
    {
        std::unique_lock lock(endpoints_mutex_);
        endpoints_ = std::move(*list);
    }
    save_store_file();
    return true;
}

void Resolver::save_store_file() const {
    if (!cache_path_) return;
    // One save at a time, so that a snapshot taken earlier never lands after a later one.
    std::lock_guard save_lock(save_mutex_);
    StoreFile snapshot;
    {
        std::shared_lock endpoints_lock(endpoints_mutex_);
        std::shared_lock last_good_lock(last_good_mutex_);
        snapshot.cached = endpoints_;
        snapshot.last_good = last_good_;
    }
    // Failures to create the directory or to write are dropped, as the state in memory stays valid
    // without the file. Both state locks are free by now, so slow disk work holds up no reader.
    std::error_code ec;
    std::filesystem::create_directories(cache_path_->parent_path(), ec);
    (void)platform::write_file_atomic(*cache_path_, json::encode(snapshot), 0644);
}

std::optional<std::vector<std::string>> verify_endpoint_list(
    std::string_view token, std::string_view public_key_pem,
    std::chrono::system_clock::time_point now) {
    auto payload = detail::verify_rs256_token(token, public_key_pem, now);
    if (!payload) return std::nullopt;
    auto entries = std::move(payload->endpoints);
    // Lower priority values come first and equal ones keep the token's order: 20, 10, 10 becomes
    // the two tens, then the 20. The cap below counts accepted origins, so skipped or repeated
    // entries use up no place.
    std::ranges::stable_sort(entries, {}, &detail::EndpointEntry::priority);
    std::vector<std::string> origins;
    for (const auto& entry : entries) {
        if (origins.size() == kMaxEndpoints) break;
        if (entry.scheme != "https" || !is_plain_host(entry.host)) continue;
        push_unique(origins, "https://" + entry.host);
    }
    return origins;
}

std::string_view compiled_endpoint_list_key() {
    return detail::compiled_endpoint_list_key_pem();
}

}  // namespace velka::api
